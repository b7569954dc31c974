#pragma once

#include "solver/common/row_stop.hpp"

namespace tamso::gram {

// A row gives up on the stop that the products of many rows share.
using common::RowStop;

}  // namespace tamso::gram
