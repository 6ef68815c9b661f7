# The project's front door: `make run` starts the daemon, `make test` sets up, builds and tests.

BUILD       ?= build
RUN_BUILD   ?= build-run
ASAN_BUILD  ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD  ?= build-fuzz
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 30

RUN_PACKAGES   := g++ cmake make
BUILD_PACKAGES := $(RUN_PACKAGES) libgtest-dev groff-base tshark python3-prometheus-client
BENCH_PACKAGES := libbenchmark-dev socat strace
FUZZ_PACKAGES  := clang libclang-rt-14-dev

.PHONY: all build run test test-asan test-fast bench fuzz chaos install clean deps deps-run deps-bench deps-fuzz

all: build

# Installs the Debian packages a target needs when run as root; otherwise prints the command (with
# su where sudo is not installed).
define ensure_packages
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = "0" ]; then \
	    echo "Installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "Missing packages. Please run:"; \
	    if command -v sudo >/dev/null 2>&1; then echo "  sudo apt-get install -y$$missing"; \
	    else echo "  su -c 'apt-get install -y$$missing'"; fi; \
	    exit 1; \
	  fi; \
	fi
endef

deps:
	$(call ensure_packages,$(BUILD_PACKAGES))

deps-run:
	$(call ensure_packages,$(RUN_PACKAGES))

deps-bench: deps
	$(call ensure_packages,$(BENCH_PACKAGES))

deps-fuzz: deps
	$(call ensure_packages,$(FUZZ_PACKAGES))

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Every test, then the same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) test-asan

# Quick round without the slow end-to-end cases.
test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE slow

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

bench: deps-bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TESTS=ON -DQUORVEL_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

fuzz: deps-fuzz
	CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=OFF -DQUORVEL_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for f in $(FUZZ_BUILD)/fuzz/fuzz_*; do \
	  [ -x "$$f" ] || continue; name=$$(basename $$f); \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$name; \
	  echo "== $$name for $(FUZZ_SECONDS)s"; \
	  "$$f" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $(FUZZ_BUILD)/corpus/$$name fuzz/corpus/$$name || exit 1; \
	done

# The daemon between a PBX and a client that inject seeded faults (quorvel-chaos): every message each
# way must arrive once, intact and in order, or be dropped where the daemon logged and counted it.
# CHAOS_MESSAGES each way (100000), CHAOS_SEED (a new one unless given; printed either way), and any
# further options of quorvel-chaos in CHAOS_ARGS (CHAOS_ARGS="--variant a6 --rate hangup=0.001").
# It builds in a folder of its own, CHAOS_BUILD.
CHAOS_BUILD ?= build-chaos
CHAOS_MESSAGES ?= 100000
CHAOS_SEED ?=
CHAOS_ARGS ?=
CHAOS_TARGETS := quorvel quorvel-pbxsim quorvel-chaos
chaos: deps
	@cmake -S . -B $(CHAOS_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_SANITIZE=OFF >/dev/null
	cmake --build $(CHAOS_BUILD) -j $(JOBS) --target $(CHAOS_TARGETS)
	$(CHAOS_BUILD)/quorvel-chaos --messages $(CHAOS_MESSAGES) $(if $(CHAOS_SEED),--seed $(CHAOS_SEED)) $(CHAOS_ARGS)

# The simulated PBX and the daemon on it, in run/ (PORT=2555 unless given); Ctrl-C stops both.
# The status module keeps run/status.txt, rewritten every second, so the counters can be watched.
# Only what it starts is built (the daemon, the tools, the status module), without the tests and
# without optimisation (RUN_TYPE=RelWithDebInfo for that), in a folder of its own, so that a fresh
# clone is up in seconds.
PORT ?= 2555
RUN_TYPE ?= Debug
RUN_TARGETS := quorvel quorvel-client quorvel-pbxsim quorvel_status
run: deps-run
	@cmake -S . -B $(RUN_BUILD) -DCMAKE_BUILD_TYPE=$(RUN_TYPE) -DQUORVEL_TESTS=OFF >/dev/null
	cmake --build $(RUN_BUILD) -j $(JOBS) --target $(RUN_TARGETS)
	@PORT="$(PORT)" BUILD_DIR="$(RUN_BUILD)" bash tools/run.sh

# Installs the daemon (sbin), its tools (bin), the sample configuration as the system's quorvel.conf,
# the systemd units, the sysusers file and the manual pages, stripped (PREFIX=/usr/local). The
# configuration goes to /etc/quorvel with PREFIX=/usr, to PREFIX/etc/quorvel otherwise. It builds
# without the tests, so it needs no test packages, in a folder of its own (INSTALL_BUILD). DESTDIR
# stages the tree for a package, the files naming the paths of PREFIX:
#   make install PREFIX=/usr DESTDIR=/tmp/stage
PREFIX ?= /usr/local
INSTALL_BUILD ?= build-install
DESTDIR ?=
install: deps-run
	cmake -S . -B $(INSTALL_BUILD) -DQUORVEL_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(INSTALL_BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(INSTALL_BUILD) --strip

clean:
	rm -rf $(BUILD) $(RUN_BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(CHAOS_BUILD)
