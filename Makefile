# Front door: make test | make demo | make bench
BUILD ?= build
# The C++ suites once more with AddressSanitizer and UndefinedBehaviorSanitizer (the page and the
# real window are left out, and not built: the browser does not use our C++, and GTK/WebKit leak on
# exit).
SANITIZE_BUILD ?= $(BUILD)-sanitize
# The tests labelled "threads" (sessions, claims, consent, commands, jobs, the stream) once more under
# ThreadSanitizer.
TSAN_BUILD ?= $(BUILD)-tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo $(if $(CI),-DTARNU_WERROR=ON)
# make install: per user by default, so that the program can update itself without root.
PREFIX ?= $(HOME)/.local
DESTDIR ?=
# make release: the secret signing key (from tarnu-sign keygen, kept outside the repository),
# the build folder and the folder the update is published into.
RELEASE_KEY ?=
RELEASE_BUILD ?= build-release
RELEASE_DIR ?= dist

.PHONY: all deps configure build test demo bench fuzz clean install release deb

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@bash scripts/update-e2e $(BUILD)
	@cmake -S . -B $(SANITIZE_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTARNU_SANITIZE=address,undefined \
		-DTARNU_BENCH=OFF -DTARNU_DESKTOP_TESTS=OFF $(if $(CI),-DTARNU_WERROR=ON) >/dev/null
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	@cd $(SANITIZE_BUILD) && UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTARNU_SANITIZE=thread \
		-DTARNU_BENCH=OFF -DTARNU_DESKTOP_TESTS=OFF $(if $(CI),-DTARNU_WERROR=ON) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target threaded_tests
	@cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j $(JOBS) --timeout 600 -L threads

demo: build
	@bash scripts/demo $(BUILD)

bench: build
	@bash scripts/bench $(BUILD)

# Every libFuzzer target for FUZZ_SECONDS each, under ASan and UBSan (clang 19).
FUZZ_BUILD ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/install-deps fuzz
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTARNU_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@bash scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target tarnu-fernwartung
	@bash scripts/install-tree $(BUILD) "$(PREFIX)" "$(DESTDIR)"

release: deps
	@bash scripts/release $(RELEASE_BUILD) "$(RELEASE_KEY)" $(RELEASE_DIR) $(CMAKE_FLAGS)

# make deb: the Debian package a customer installs with apt (into DEB_DIR), checked with lintian,
# appstreamcli and desktop-file-validate. SCREENSHOT_URL: where the software centre's screenshots
# (packaging/screenshots) are published.
DEB_DIR ?= dist
SCREENSHOT_URL ?= https://tarnu.example/screenshots
deb:
	@bash scripts/install-deps deb
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target tarnu-fernwartung tarnu-agent tarnu-elevated tarnu-input-lock
	@bash scripts/deb $(BUILD) $(DEB_DIR) $(SCREENSHOT_URL)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
