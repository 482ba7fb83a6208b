# `make check` is the test command: install dependencies, build with the sanitizers, run every test.
# `make demo` inspects and exports the sample package with the release build.
# `make demo-app` opens the desktop program on that package; `make screenshots` renders its views.
# `make bench-export` times an export of a 1 GiB package against SHA-256, dd and restic.

JOBS ?= $(shell nproc)

# The threaded tests, built and run once more under ThreadSanitizer: each module with threads adds
# its test executable to TSAN_TARGETS and a ctest name pattern for its threaded tests to TSAN_TESTS.
TSAN_TARGETS :=
TSAN_TESTS :=
TSAN_TARGETS += VorlakenRecoveryAppSupportTests
TSAN_TESTS += ProcessRunnerThreads CredentialSessionThreads PackagePreparationThreads
TSAN_TARGETS += VorlakenRecoveryAppTests
TSAN_TESTS += RecoveryThreads ViewModelThreads

.PHONY: check deps format-check asan test tsan release bench bench-export demo demo-app \
	screenshots clean

check: deps format-check asan test tsan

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

release: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

bench: release
	bash bench/run.sh

bench-export: release
	bash bench/export_benchmark.sh

demo: release
	bash scripts/demo.sh

# Writes the demonstration package and opens the desktop program on it (needs a display).
demo-app: release
	bash scripts/demo.sh --package-only
	build/release/src/VorlakenRecoveryApp/bundle/vorlaken-recovery-app build/demo/sample.vorlaken

# Every step of the desktop program's journey, rendered offscreen into build/screens/.
screenshots:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS) --target VorlakenRecoveryAppWidgetTests
	rm -rf build/screens
	QT_QPA_PLATFORM=offscreen VORLAKEN_SCREENSHOT_DIR=$(CURDIR)/build/screens \
	  build/asan/src/VorlakenRecoveryApp/widget-tests/VorlakenRecoveryAppWidgetTests
	@ls build/screens

clean:
	rm -rf build
