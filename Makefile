# The two commands of the README: `make run` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?=
DEB_PACKAGES := cmake ninja-build g++ pkg-config libboost1.81-dev libcurl4-openssl-dev \
  nlohmann-json3-dev libarchive-dev libssl-dev libcap-dev zlib1g-dev libfmt-dev libspdlog-dev \
  libgtest-dev libgmock-dev python3 python3-pytest python3-requests python3-websocket \
  iproute2 iptables nftables luajit busybox-static openssl util-linux curl procps \
  wrk nginx-light hyperfine time bubblewrap dash chromium chromium-driver python3-selenium

.PHONY: deps build test unit e2e fuzz run clean

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

test: deps build
	cd $(BUILD) && ctest --output-on-failure

unit: build
	cd $(BUILD) && ctest --output-on-failure -L unit

e2e: build
	cd $(BUILD) && ctest --output-on-failure -L e2e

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

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
