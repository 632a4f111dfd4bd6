# Compiles libopus (float build, from its own source lists), patched, with our own
# sources (src/) into one WebAssembly module. Called by build.sh with:
#   SRC=<libopus tree> OBJ=<object folder> OUT=<module path> SIMD=0|1 [TEST_OUT=<path>]
HERE := $(dir $(lastword $(MAKEFILE_LIST)))
include $(SRC)/celt_sources.mk
include $(SRC)/silk_sources.mk
include $(SRC)/opus_sources.mk

CC := clang-14
CFLAGS := --target=wasm32-wasi --sysroot=/usr -O2 -fvisibility=hidden \
  -DOPUS_BUILD -DVAR_ARRAYS -DHAVE_LRINTF -DHAVE_LRINT -DNDEBUG \
  -I$(SRC)/include -I$(SRC)/celt -I$(SRC)/silk -I$(SRC)/silk/float -I$(SRC) -I$(HERE)src \
  -include $(HERE)src/fast_lrint.h -Dlrintf=orvane_fast_lrintf \
  -include $(HERE)src/celt_kernels.h
# The SIMD module also takes the other post-MVP features every engine with SIMD
# has: saturating float-to-int conversion, sign extension, and bulk memory (so
# the compiler's copies become memory.copy instead of calls into libc's loop).
# The plain module stays MVP-only: it is the fallback for older engines.
ifeq ($(SIMD),1)
CFLAGS += -msimd128 -mnontrapping-fptoint -msign-ext -mbulk-memory
endif
# For trying other code generation options: make ... EXTRA_CFLAGS="-O3"
CFLAGS += $(EXTRA_CFLAGS)

# No -O at link time: clang would run a wasm-opt from the PATH without SIMD support.
# --stack-first keeps a stack overflow from silently running into the data.
comma := ,
LDFLAGS := --target=wasm32-wasi --sysroot=/usr -nostartfiles -Wl,--no-entry -Wl,--stack-first \
  -Wl,-z,stack-size=1048576 -Wl,--initial-memory=16777216 -Wl,--max-memory=2147483648 \
  -Wl,--strip-all -Wl,--gc-sections \
  $(addprefix -Wl$(comma)--export=,$(shell cat $(HERE)exports.txt))

# Our own sources (src/); in the SIMD module, some take the place of a library file.
OWN_SOURCES := opus_ctl.c celt_kernels.c silk_kernels.c
REPLACED :=
ifeq ($(SIMD),1)
OWN_SOURCES += resampler_simd.c lpc_analysis_simd.c
REPLACED += silk/resampler_private_IIR_FIR.c silk/LPC_analysis_filter.c
endif
SOURCES := $(filter-out $(REPLACED),$(CELT_SOURCES) $(SILK_SOURCES) $(SILK_SOURCES_FLOAT) $(OPUS_SOURCES) $(OPUS_SOURCES_FLOAT))
OBJECTS := $(addprefix $(OBJ)/,$(SOURCES:.c=.o)) $(addprefix $(OBJ)/own/,$(OWN_SOURCES:.c=.o))

all: $(OUT) $(TEST_OUT)

$(OUT): $(OBJECTS) $(HERE)exports.txt
	@mkdir -p $(dir $@)
	$(CC) $(LDFLAGS) -o $@.tmp $(OBJECTS)
	mv $@.tmp $@

# With TEST_OUT=<path>: a module holding tests/kernels_test.c and the kernels it checks.
TEST_OBJECTS := $(OBJ)/tests/kernels_test.o $(OBJ)/own/silk_kernels.o
TEST_EXPORTS := orvane_test_lpc_synthesis orvane_test_saturated_outputs
$(TEST_OUT): $(TEST_OBJECTS)
	@mkdir -p $(dir $@)
	$(CC) $(filter-out -Wl$(comma)--export=%,$(LDFLAGS)) $(addprefix -Wl$(comma)--export=,$(TEST_EXPORTS)) \
	  -o $@ $(TEST_OBJECTS)

# Every object follows this file and our headers (two are forced includes): a change rebuilds.
BUILD_INPUTS := $(HERE)wasm.mk $(wildcard $(HERE)src/*.h)

$(OBJ)/own/%.o: $(HERE)src/%.c $(BUILD_INPUTS)
	@mkdir -p $(dir $@)
	$(CC) $(CFLAGS) -c $< -o $@

$(OBJ)/tests/%.o: $(HERE)tests/%.c $(BUILD_INPUTS)
	@mkdir -p $(dir $@)
	$(CC) $(CFLAGS) -c $< -o $@

$(OBJ)/%.o: $(SRC)/%.c $(BUILD_INPUTS)
	@mkdir -p $(dir $@)
	@$(CC) $(CFLAGS) -c $< -o $@
