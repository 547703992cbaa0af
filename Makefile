# SPDX-License-Identifier: Apache-2.0
# The two commands of the README: `make run` and `make test`.
BUILD ?= build
# None: compiled as the package is compiled (see PACKAGE_FLAGS below).
BUILD_TYPE ?= None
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
  git dpkg-dev debhelper lintian systemd dnsmasq-base libnetfilter-conntrack-dev libmnl-dev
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
# The build type None takes Debian's build flags (hardening, -O2, debug
# information) with the options of debian/rules, merged as debhelper merges
# them for CMake: the package's build, the package test of `make test`
# among them, then compiles exactly what this build compiled and gets every
# object from the compiler cache. Other build types (the sanitized Debug
# build) keep CMake's own flags. Looked up when a recipe runs, as CCACHE.
PACKAGE_OPTIONS = $(shell sed -n 's/^export DEB_BUILD_MAINT_OPTIONS = //p' debian/rules)
package_flag = $(shell DEB_BUILD_MAINT_OPTIONS='$(PACKAGE_OPTIONS)' dpkg-buildflags --get $(1))
PACKAGE_FLAGS = $(if $(filter None,$(BUILD_TYPE)),\
  CFLAGS="$(call package_flag,CFLAGS) $(call package_flag,CPPFLAGS)" \
  CXXFLAGS="$(call package_flag,CXXFLAGS) $(call package_flag,CPPFLAGS)" \
  LDFLAGS="$(call package_flag,LDFLAGS)")
# Runs one stage of a test run and says how long it took.
STAGE = ./scripts/stage.sh
FORMAT_SOURCES = $(sort $(shell find src tests bench -name '*.cpp' -o -name '*.hpp'))

.PHONY: deps build test unit e2e test-asan fuzz run deb test-image format format-check clean FORCE

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

# The configure and compiler flags are stamped into the build directory, so
# a build with other flags configures afresh (a plain re-run of cmake would
# keep cached values of options no longer given).
$(BUILD)/configure-flags: FORCE
	@mkdir -p $(@D)
	@flags='$(CONFIGURE_FLAGS) $(PACKAGE_FLAGS)'; \
	  echo "$$flags" | cmp -s - $@ || echo "$$flags" >$@

$(BUILD)/build.ninja: $(BUILD)/configure-flags
	$(PACKAGE_FLAGS) cmake --fresh -S . -B $(BUILD) $(CONFIGURE_FLAGS)
	@touch $@

# In the locale debhelper compiles in: the compiler cache counts it in.
build: $(BUILD)/build.ninja
	LC_ALL=C.UTF-8 cmake --build $(BUILD) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS))

# Stage by stage, each saying how long it took; the package test builds the
# package that the end-to-end suite installs.
test:
	@$(STAGE) deps $(MAKE) --no-print-directory deps
	@$(STAGE) build $(MAKE) --no-print-directory build
	@$(STAGE) unit ctest --test-dir $(BUILD) --output-on-failure -L unit
	@$(STAGE) package ctest --test-dir $(BUILD) --output-on-failure -R '^deb$$'
	@$(STAGE) e2e ctest --test-dir $(BUILD) --output-on-failure -R '^e2e$$' -FS deb

unit: build
	cd $(BUILD) && ctest --output-on-failure -L unit

e2e: build
	cd $(BUILD) && ctest --output-on-failure -L e2e

# Only what the unit tests need is built, without optimisation, which
# compiles fastest; the end-to-end suite stays on the normal build.
ASAN_MAKE = $(MAKE) --no-print-directory BUILD=$(ASAN_BUILD) BUILD_TYPE=Debug \
  BUILD_TARGETS=pb-unit-tests CMAKE_FLAGS='$(CMAKE_FLAGS) -DPB_SANITIZE=ON'
test-asan: deps
	@$(STAGE) 'asan build' $(ASAN_MAKE) build
	@CTEST_PARALLEL_LEVEL=$$(nproc) $(STAGE) 'asan unit' $(ASAN_MAKE) unit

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
# checkout: $(BUILD)/deb/proofbed_<VERSION>_amd64.deb. CMAKE_FLAGS go to its
# configure too, so its compiler lines are those of `make build`.
deb: deps
	./scripts/make-deb.sh $(BUILD) $(CMAKE_FLAGS)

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
