# What a person types. Everything below goes through CMake and Ninja; on a
# machine without make, `./make TARGET` installs it first.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
FUZZ_DIR  ?= build-fuzz
JOBS      ?= $(shell nproc)
ARGS      ?=

CMAKE_CONFIGURE = cmake -S . -G Ninja -Wno-dev

# $(call configure,DIR,CMAKE FLAGS): configures DIR when it has no build tree
# yet (afterwards Ninja reruns CMake itself when a CMakeLists.txt changes).
# CMake's report goes to DIR/configure.log, its errors to the terminal.
define configure
	@if [ ! -f $(1)/build.ninja ]; then \
	  echo "configuring $(1)/ with CMake ..."; \
	  mkdir -p $(1); \
	  $(CMAKE_CONFIGURE) -B $(1) $(2) >$(1)/configure.log \
	    || { echo "configuring $(1)/ failed; CMake's report is in $(1)/configure.log" >&2; exit 1; }; \
	fi
endef

# $(call compile,DIR,TARGETS): builds the given targets (all when empty) in DIR.
define compile
	@echo "building $(if $(2),$(2),everything) in $(1)/ with $(JOBS) jobs ..."
	@cmake --build $(1) -j $(JOBS) $(if $(2),--target $(2))
endef

.DEFAULT_GOAL := build
.PHONY: deps build run test test-asan test-tsan soak bench fuzz fuzz-smoke format clean

deps:
	@bash tools/install-deps.sh

# The daemon and every test program; benchmarks and fuzz targets are not part of it.
build: deps
	$(call configure,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEK_BENCH=OFF)
	$(call compile,$(BUILD_DIR))

run: deps
	$(call configure,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEK_BENCH=OFF)
	$(call compile,$(BUILD_DIR),tarvek-daemon)
	./$(BUILD_DIR)/tarvek-daemon --foreground $(ARGS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

test-asan: deps
	$(call configure,$(ASAN_DIR),-DCMAKE_BUILD_TYPE=Debug -DTARVEK_SANITIZE=ON -DTARVEK_BENCH=OFF)
	$(call compile,$(ASAN_DIR))
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(JOBS)

# The long crash soak: the daemon killed 300 times during write bursts
# (`make test` runs a short one). SOAK_KILLS and SOAK_SEED change it.
SOAK_KILLS ?= 300
soak: build
	TARVEK_SOAK_KILLS=$(SOAK_KILLS) $(if $(SOAK_SEED),TARVEK_SOAK_SEED=$(SOAK_SEED)) ./$(BUILD_DIR)/tests/soak_tests

ENGINE_TESTS = engine_vocabulary_tests engine_page_store_tests engine_tree_store_tests engine_database_tests

# The engine's concurrent paths under ThreadSanitizer (asio's fences are not
# instrumented, hence -Wno-tsan; only the engine tests run here).
test-tsan: deps
	$(call configure,$(TSAN_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEK_BENCH=OFF \
	  "-DCMAKE_CXX_FLAGS=-fsanitize=thread -Wno-tsan" -DCMAKE_C_FLAGS=-fsanitize=thread \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread)
	$(call compile,$(TSAN_DIR),$(ENGINE_TESTS))
	@for t in $(ENGINE_TESTS); do echo "== $$t"; TSAN_OPTIONS=halt_on_error=1 ./$(TSAN_DIR)/tests/$$t || exit 1; done

# The engine against LMDB and SQLite, then the micro-benchmarks. They share
# the ordinary build tree; switching them on there keeps them out of `make`.
bench:
	@bash tools/install-deps.sh bench
	$(call configure,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEK_BENCH=OFF)
	@cmake $(BUILD_DIR) -DTARVEK_BENCH=ON >$(BUILD_DIR)/configure.log
	$(call compile,$(BUILD_DIR),benchmarks)
	./$(BUILD_DIR)/bench/peer_compare
	./$(BUILD_DIR)/bench/daemon_requests
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; "$$b" || exit 1; done

fuzz:
	@bash tools/install-deps.sh fuzz
	$(call configure,$(FUZZ_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_C_COMPILER=clang -DTARVEK_FUZZ=ON -DTARVEK_BENCH=OFF)
	$(call compile,$(FUZZ_DIR))

# Every fuzz target for FUZZ_SECONDS over its seeds in $(FUZZ_DIR)/seeds/TARGET/
# (an empty folder is fine; the open-database seeds come from the engine
# tests). What a run adds to the corpus, its crash files and its log go to
# $(FUZZ_DIR)/smoke/TARGET/, never into the checkout; a crash, a leak, an
# input that runs out of memory or time fails it.
FUZZ_TARGETS = wire_decode_fuzz broker_frame_fuzz open_database_fuzz
FUZZ_SECONDS ?= 10
# Database files run to a megabyte; the sanitizer must not fill or quarantine
# every page buffer, which costs more than the run itself.
FUZZ_OPTIONS_open_database_fuzz = -max_len=1100000
FUZZ_ENV_open_database_fuzz = ASAN_OPTIONS=max_malloc_fill_size=0:quarantine_size_mb=16

# $(call fuzz_run,TARGET): one target's run. Prints libFuzzer's last line or,
# when the run fails, the start of the report and the end of the log (where
# libFuzzer names the crash file).
define fuzz_run
	@rm -rf $(FUZZ_DIR)/smoke/$(1) && mkdir -p $(FUZZ_DIR)/smoke/$(1)/corpus $(FUZZ_DIR)/seeds/$(1)
	@echo "== $(1): $(FUZZ_SECONDS) s over $$(ls $(FUZZ_DIR)/seeds/$(1) | wc -l) seeds"
	@log=$(FUZZ_DIR)/smoke/$(1)/fuzz.log; \
	$(FUZZ_ENV_$(1)) ./$(FUZZ_DIR)/fuzz/$(1) -max_total_time=$(FUZZ_SECONDS) $(FUZZ_OPTIONS_$(1)) \
	  -artifact_prefix=$(FUZZ_DIR)/smoke/$(1)/ $(FUZZ_DIR)/smoke/$(1)/corpus $(FUZZ_DIR)/seeds/$(1) >$$log 2>&1 \
	  && tail -n 1 $$log \
	  || { sed -n '/ERROR\|runtime error\|property broken\|deadly signal/,+15p' $$log | head -n 20; \
	       echo ...; tail -n 4 $$log; \
	       echo "$(1) failed; its log and crash file are in $(FUZZ_DIR)/smoke/$(1)/" >&2; exit 1; }

endef

fuzz-smoke: fuzz
	$(call configure,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVEK_BENCH=OFF)
	$(call compile,$(BUILD_DIR),engine_database_tests)
	@mkdir -p $(FUZZ_DIR)/seeds/open_database_fuzz
	@TARVEK_FUZZ_SEED_DIR=$(FUZZ_DIR)/seeds/open_database_fuzz ./$(BUILD_DIR)/tests/engine_database_tests \
	  --gtest_filter=DatabaseDamagedFile.WritesFuzzSeeds >/dev/null
	$(foreach target,$(FUZZ_TARGETS),$(call fuzz_run,$(target)))

format:
	@bash tools/install-deps.sh format
	@find src tests bench fuzz -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
