# The two commands of the project:
#   make demo   build Winnow and run its main job on a generated sample board
#   make test   build everything and run every test
# and a few more: make deb (a Debian package), make asan, make bench, make fuzz,
# make windows (every program as a Windows .exe, cross-compiled with
# mingw-w64), make windows-test (its tests, run under wine), make
# windows-zip (the zip a Windows sysop copies the programs from), make format
# (formats the C++ with .clang-format), make lint (fails on code that is not
# formatted, and on any finding of clang-tidy over src/ with .clang-tidy).
#
# make demo needs only a C++ compiler, CMake and zlib. make test, asan,
# bench, fuzz and deb first install the Debian packages they need and the
# machine lacks, through .ci/install-deps (as root, or through sudo when it
# asks no password), or stop with the apt-get line that installs them.

BUILD      ?= build
ASAN_BUILD ?= build-asan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
TIDY_BUILD ?= build-tidy
WINDOWS_BUILD ?= build-windows
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: demo test deb asan bench fuzz windows windows-test windows-zip format lint configure clean

CONFIGURE = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure:
	$(CONFIGURE) $(CMAKE_FLAGS)

DEMO_BOARD ?= $(BUILD)/demo-board

# Generates a fresh sample board and packs it: users not on in a year are
# dropped, levels 50 and up are exempt. Every program and manual page is
# built, so that cmake --install can follow.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target programs
	rm -rf $(DEMO_BOARD)
	$(BUILD)/src/tools/winnow-sample-board $(DEMO_BOARD) --users 300 --bases 6 --seed 7
	cd $(DEMO_BOARD) && env -u XMSG -u XXMSG $(abspath $(BUILD))/src/run/winnow /D365 /E50
	@echo
	@echo "The packed board is in $(DEMO_BOARD): Users, User.Name.Index and Message_Bases/*.LMR, with the"
	@echo "back-ups Users.Old, User.Old.Name.Index, Message_Bases/*.LMR.Old and the record Winnow.Last."
	@echo "Look at the new index with: $(BUILD)/src/tools/winnow-index dump $(DEMO_BOARD)/User.Name.Index --users $(DEMO_BOARD)/Users"
	@echo "Put the board back as it was with: cd $(DEMO_BOARD) && $(abspath $(BUILD))/src/tools/winnow-undo"

test:
	./.ci/install-deps test
	$(CONFIGURE) -DWINNOW_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The Debian package winnow_VERSION_ARCH.deb, left in $(BUILD).
deb:
	./.ci/install-deps deb
	$(CONFIGURE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target programs
	cd $(BUILD) && cpack -G DEB

asan:
	./.ci/install-deps test
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DWINNOW_SANITIZE=ON -DWINNOW_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

# Builds the benchmarks and times whole runs against their I/O floor and
# their physical bound on generated boards of 10,000, 100,000 and 1,000,000
# users (about 13 GB of disk at the largest; WINNOW_BENCH_SIZES="10000
# 100000" leaves it out), and prints each target as met or missed.
bench:
	./.ci/install-deps bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DWINNOW_BENCH=ON -DWINNOW_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bench/run-bench $(BENCH_BUILD)

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 20
FUZZ_CORPUS = $(abspath $(FUZZ_BUILD))/corpus
fuzz:
	./.ci/install-deps fuzz
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWINNOW_FUZZ=ON -DWINNOW_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target index_fuzz pack_fuzz command_line_fuzz
	mkdir -p $(FUZZ_CORPUS)/index $(FUZZ_CORPUS)/pack $(FUZZ_CORPUS)/command_line
	$(FUZZ_BUILD)/fuzz/index_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -timeout=10 $(FUZZ_CORPUS)/index $(abspath fuzz/corpus)
	$(FUZZ_BUILD)/fuzz/pack_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=16384 -timeout=10 $(FUZZ_CORPUS)/pack $(abspath fuzz/corpus/pack)
	$(FUZZ_BUILD)/fuzz/command_line_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 $(FUZZ_CORPUS)/command_line

# Every program as a Windows .exe in $(WINDOWS_BUILD)/src, cross-compiled
# with Debian's mingw-w64 (cmake/mingw-w64-x86_64.cmake) and linked
# statically: winnow.exe needs only the DLLs of Windows itself.
WINDOWS_CONFIGURE = cmake -S . -B $(WINDOWS_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/mingw-w64-x86_64.cmake)
windows:
	./.ci/install-deps windows
	$(WINDOWS_CONFIGURE) -DWINNOW_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target programs

# The zip a Windows sysop gets, $(WINDOWS_BUILD)/winnow-VERSION-windows-x64.zip:
# flat, with the stripped programs (each with its version resource and
# manifest), README.txt, the manual pages as text, the licence and the
# changelog (cmake/WindowsPackage.cmake). cmake -E tar makes it; groff sets
# the pages.
windows-zip:
	./.ci/install-deps windows windows-zip
	$(WINDOWS_CONFIGURE) -DWINNOW_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS) --target windows-zip

# The tests of the Windows build (GoogleTest built from Debian's googletest
# sources), run under wine; then the same sample board packed by the Linux
# build (in $(BUILD)) and by winnow.exe must give the same files and console.
windows-test:
	./.ci/install-deps build windows
	$(CONFIGURE) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target winnow winnow-sample-board winnow-journal
	$(WINDOWS_CONFIGURE) -DWINNOW_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	tests/windows/run-under-wine $(WINDOWS_BUILD) $(BUILD) $(JOBS)

# Every C++ file the repository holds, in the format of .clang-format.
CXX_FILES = git ls-files '*.cc' '*.h'
format:
	./.ci/install-deps lint
	$(CXX_FILES) | xargs clang-format -i

# The format checked, then clang-tidy over the sources of src/ that this
# system compiles (the Windows Env is checked by the Windows build's
# warnings), with the compile commands of a build of its own.
lint:
	./.ci/install-deps lint test
	$(CXX_FILES) | xargs clang-format --dry-run --Werror
	cmake -S . -B $(TIDY_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $(CMAKE_FLAGS)
	git ls-files 'src/*.cc' | grep -v '_windows\.cc$$' | \
		xargs -P $(JOBS) -n 4 clang-tidy -p $(TIDY_BUILD) --quiet

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD) $(TIDY_BUILD) build-setup
