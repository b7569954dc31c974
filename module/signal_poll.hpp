#pragma once

namespace tamso {

// Whether a signal has come while a native call ran without the interpreter lock: runs the
// interpreter's pending signal handlers, with the lock taken for them, from the thread that
// made the call. True when one raised (KeyboardInterrupt for SIGINT), whose exception is then
// pending, for the call to raise once it has released what it holds. Every long native call
// asks this, and only this, every few tens of milliseconds.
bool signal_raised();

}  // namespace tamso
