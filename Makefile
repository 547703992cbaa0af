# The two commands of the README: `make run` and `make test`.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
# Empty: everything.
BUILD_TARGETS ?=
# The unit tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
ASAN_BUILD ?= build-asan
DEB_PACKAGES := cmake ninja-build g++ pkg-config libboost1.81-dev libcurl4-openssl-dev \
  nlohmann-json3-dev libarchive-dev libssl-dev libcap-dev zlib1g-dev libfmt-dev libspdlog-dev \
  libgtest-dev libgmock-dev python3 python3-pytest python3-requests python3-websocket \
  iproute2 iptables nftables luajit busybox-static openssl util-linux curl procps \
  wrk nginx-light hyperfine time bubblewrap dash chromium chromium-driver python3-selenium \
  clang libbpf-dev libelf-dev bpftool clang-format fonts-wqy-microhei fonts-noto-color-emoji ccache \
  git dpkg-dev debhelper lintian systemd
# The review image: podman to build and run it, debootstrap for a Debian 12
# base where no container registry is in reach, runc where crun cannot run.
DEB_PACKAGES += podman debootstrap runc

# ccache (installed by `make deps`) makes rebuilds after a branch switch cheap;
# paths are taken relative to the checkout, so another clone of the same
# sources (CI's fresh one) finds what this one compiled. Looked up when a
# recipe runs, not when this file is read, so the first `make test` on a fresh
# machine already uses what `deps` just installed.
CCACHE = $(shell command -v ccache 2>/dev/null)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
CONFIGURE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
  $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache) \
  $(CMAKE_FLAGS)
FORMAT_SOURCES = $(sort $(shell find src tests bench -name '*.cpp' -o -name '*.hpp'))

.PHONY: deps build test unit e2e test-asan fuzz run deb test-image format format-check clean FORCE

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# The configure flags are stamped into the build directory, so a build with
# other flags configures afresh (a plain re-run of cmake would keep cached
# values of options no longer given).
$(BUILD)/configure-flags: FORCE
	@mkdir -p $(@D)
	@echo '$(CONFIGURE_FLAGS)' | cmp -s - $@ || echo '$(CONFIGURE_FLAGS)' >$@

$(BUILD)/build.ninja: $(BUILD)/configure-flags
	cmake --fresh -S . -B $(BUILD) $(CONFIGURE_FLAGS)
	@touch $@

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS))

test: deps build
	cd $(BUILD) && ctest --output-on-failure

unit: build
	cd $(BUILD) && ctest --output-on-failure -L unit

e2e: build
	cd $(BUILD) && ctest --output-on-failure -L e2e

# Only what the unit tests need is built, without optimisation, which
# compiles fastest; the end-to-end suite stays on the normal build.
test-asan: deps
	CTEST_PARALLEL_LEVEL=$$(nproc) \
	  $(MAKE) --no-print-directory unit BUILD=$(ASAN_BUILD) BUILD_TYPE=Debug BUILD_TARGETS=pb-unit-tests \
	  CMAKE_FLAGS='$(CMAKE_FLAGS) -DPB_SANITIZE=ON'

# Mutates every fuzz target's corpus for SECONDS in all, under AddressSanitizer
# and UBSan in a build of its own; an input that trips them is saved beside the
# corpus, where the unit tests replay it from then on.
FUZZ_BUILD ?= build-fuzz
SECONDS ?= 60
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPB_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) --target pb-fuzz
	$(FUZZ_BUILD)/bin/pb-fuzz tests/fuzz/corpus $(SECONDS)

run: deps build
	./scripts/run-dev.sh $(BUILD)

# The Debian package with the service unit, built by debhelper outside the
# checkout: $(BUILD)/deb/proofbed_<VERSION>_amd64.deb.
deb: deps
	./scripts/make-deb.sh $(BUILD)

# Builds the review image from that package and reviews two examples in it.
test-image: deb
	./deploy/test-image.sh $(BUILD)

# Formats in place with the checked-in .clang-format; format-check only reports.
format:
	@clang-format -i $(FORMAT_SOURCES)

format-check: deps
	@clang-format --dry-run --Werror $(FORMAT_SOURCES)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
