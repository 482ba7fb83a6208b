# `make check` is the test command: install dependencies, build with the sanitizers, run every test,
# then build everything once more with clang.
# `make demo` inspects and exports the sample package with the release build.
# `make bench-export` times an export of a 1 GiB package against SHA-256, dd and restic.

JOBS ?= $(shell nproc)

# The threaded tests, built and run once more under ThreadSanitizer: each module with threads adds
# its test executable to TSAN_TARGETS and a ctest name pattern for its threaded tests to TSAN_TESTS.
TSAN_TARGETS :=
TSAN_TESTS :=

.PHONY: check deps format-check asan test tsan clang release bench bench-export demo clean

check: deps format-check asan test tsan clang

deps:
	bash scripts/install-deps.sh

format-check:
	git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run -Werror

asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test:
	ctest --preset asan -j $(JOBS)

tsan:
ifneq ($(strip $(TSAN_TARGETS)),)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)
	ctest --preset tsan -j $(JOBS) -R '$(subst $(eval) ,|,$(strip $(TSAN_TESTS)))'
endif

# Debian's clang 14 builds the libraries, programs and tests in the standard Release configuration,
# warnings as errors, and the install test runs the installed program of that build.
clang:
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
	ctest --preset clang -j $(JOBS) -R '^VorlakenRecoveryInstall$$'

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
