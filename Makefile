# `make check` is the test command: install dependencies, build with the sanitizers, run every test,
# then build everything once more with clang.
# `make demo` inspects and exports the sample package with the release build.
# `make demo-app` opens the desktop program on that package; `make screenshots` renders its views.
# `make bench-export` times inspect and export of two large packages against SHA-256, dd and restic.
# `make fuzz` runs every fuzz harness for FUZZ_SECONDS (FUZZ_JOBS at once) and prints what each
# executed, covered and found; `make check` runs each for FUZZ_SMOKE_SECONDS on its corpus.

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 3
FUZZ_JOBS ?= 3

# The threaded tests, built and run once more under ThreadSanitizer: each module with threads adds
# its test executable to TSAN_TARGETS and a ctest name pattern for its threaded tests to TSAN_TESTS.
TSAN_TARGETS :=
TSAN_TESTS :=
TSAN_TARGETS += VorlakenRecoveryAppSupportTests
TSAN_TESTS += ProcessRunnerThreads CredentialSessionThreads PackagePreparationThreads
TSAN_TARGETS += VorlakenKeyManagementTests
TSAN_TESTS += VaultSessionConcurrency AttemptGateConcurrency RotationStoreThreads ItemTurnThreads
TSAN_TARGETS += VorlakenRecoveryAppTests
TSAN_TESTS += RecoveryThreads ViewModelThreads
TSAN_TARGETS += VorlakenRecoveryCoreThreadTests
TSAN_TESTS += WorkerPool ParallelRecovery

.PHONY: check deps format-check asan test secret-service tsan clang limits fuzz-build fuzz-smoke \
	fuzz release bench bench-export demo demo-app screenshots clean

check: deps format-check asan test secret-service tsan clang fuzz-smoke

deps:
	bash scripts/install-deps.sh

format-check:
	git ls-files -z -- '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run -Werror

asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test:
	ctest --preset asan -j $(JOBS)

# The keychain client against a real gnome-keyring-daemon on a private session bus.
secret-service:
	bash scripts/run-secret-service-tests.sh build/asan/src/VorlakenKeyManagement/VorlakenKeyManagementTests

tsan:
ifneq ($(strip $(TSAN_TARGETS)),)
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)
	ctest --preset tsan -j $(JOBS) -R '$(subst $(eval) ,|,$(strip $(TSAN_TESTS)))'
endif

# Debian's clang 14 builds the libraries, programs and tests in the standard Release configuration,
# warnings as errors; the install test runs the installed program of that build, and the
# memory-limit tests run there too, since no sanitizer build can run under an address-space limit.
clang:
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS)
	ctest --preset clang -j $(JOBS) -R '^VorlakenRecoveryInstall$$|MemoryLimit'

# The memory-limit tests alone, against the clang Release build.
limits:
	cmake --preset clang
	cmake --build --preset clang -j $(JOBS) --target VorlakenRecoveryCLITests
	ctest --preset clang -j $(JOBS) -R 'MemoryLimit'

# The fuzz preset: clang with AddressSanitizer, UndefinedBehaviorSanitizer and coverage on every
# library, the harnesses, and their seeds written by a generator from the test kit.
fuzz-build:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

fuzz-smoke: fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/fuzz.sh build/fuzz $(FUZZ_SMOKE_SECONDS)

fuzz: deps fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) bash scripts/fuzz.sh build/fuzz $(FUZZ_SECONDS)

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
