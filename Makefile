# What a person types. Everything below goes through CMake and Ninja.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
FUZZ_DIR  ?= build-fuzz
JOBS      ?= $(shell nproc)
ARGS      ?=

CMAKE_CONFIGURE = cmake -S . -G Ninja -Wno-dev

.PHONY: deps build run test test-asan test-tsan soak bench fuzz format clean

deps:
	@bash tools/install-deps.sh

build: deps
	@$(CMAKE_CONFIGURE) -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/tarvek-daemon --foreground $(ARGS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-asan: deps
	@$(CMAKE_CONFIGURE) -B $(ASAN_DIR) -DCMAKE_BUILD_TYPE=Debug -DTARVEK_SANITIZE=ON -DTARVEK_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# The long crash soak: the daemon killed 300 times during write bursts
# (`make test` runs a short one). SOAK_KILLS and SOAK_SEED change it.
SOAK_KILLS ?= 300
soak: build
	TARVEK_SOAK_KILLS=$(SOAK_KILLS) $(if $(SOAK_SEED),TARVEK_SOAK_SEED=$(SOAK_SEED)) ./$(BUILD_DIR)/tests/soak_tests

# The engine's concurrent paths under ThreadSanitizer (asio's fences are not
# instrumented, hence -Wno-tsan; only the engine tests run here).
test-tsan: deps
	@$(CMAKE_CONFIGURE) -B $(TSAN_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEK_BENCH=OFF \
	  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -Wno-tsan" -DCMAKE_C_FLAGS=-fsanitize=thread \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target engine_tests
	TSAN_OPTIONS=halt_on_error=1 ./$(TSAN_DIR)/tests/engine_tests

bench: build
	@if [ -x $(BUILD_DIR)/bench/peer_compare ]; then ./$(BUILD_DIR)/bench/peer_compare; fi
	@if [ -x $(BUILD_DIR)/bench/daemon_requests ]; then ./$(BUILD_DIR)/bench/daemon_requests; fi
	@for b in $(BUILD_DIR)/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

fuzz: deps
	@$(CMAKE_CONFIGURE) -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_COMPILER=clang -DTARVEK_FUZZ=ON -DTARVEK_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS)

format:
	@find src tests bench fuzz -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
