# `make check` is the test command: install dependencies, build with the sanitizers, run every test.
# `make demo` inspects and exports the sample package with the release build.
# `make bench-export` times an export of a 1 GiB package against SHA-256, dd and restic.

JOBS ?= $(shell nproc)

.PHONY: check deps format-check asan test release bench bench-export demo clean

check: deps format-check asan test

deps:
	bash scripts/install-deps.sh

format-check:
	git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run -Werror

asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test:
	ctest --preset asan -j $(JOBS)

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

bench: release
	bash bench/run.sh

bench-export: release
	bash bench/export_benchmark.sh

demo: release
	bash scripts/demo.sh

clean:
	rm -rf build
