"""The Gram-space method's updatable factor and row cores, checked by a C++ program against
fresh Eigen factorisations with every heap allocation forbidden."""

import subprocess


def test_the_updated_factor_matches_a_fresh_one_and_nothing_allocates(test_modules_dir):
    result = subprocess.run(
        [str(test_modules_dir / "passive_cholesky_test")],
        capture_output=True,
        text=True,
        timeout=300,
        check=False,
    )
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert "FAIL" not in output
    lines = result.stdout.splitlines()
    assert lines[-1].endswith(" passed, 0 failed"), output
    assert int(lines[-1].split()[0]) > 10_000, output
    assert sum(line.startswith("row core, ") for line in lines) == 3, output
    assert sum(line.startswith("row core with the equality") for line in lines) == 3, output
