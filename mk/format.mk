# make format rewrites the project's C and C++ sources in place by .clang-format; make
# check-format changes nothing, lists the files that make format would change and fails when
# there are any. make check runs it last, after every suite.
#
# The files in mk/format-pending.list still have the layout they had before .clang-format came:
# check-format passes over them until one make format formats the whole tree and removes the
# list, so that work merged meanwhile is not held up by layout alone. New files are checked.
CLANG_FORMAT ?= $(firstword $(shell command -v clang-format-14 clang-format 2>/dev/null))
FORMAT_SOURCES = $(shell git ls-files '*.c' '*.cpp' '*.h' '*.hpp')
FORMAT_PENDING := mk/format-pending.list
FORMAT_CHECKED = $(filter-out $(shell grep -v '^\#' $(FORMAT_PENDING) 2>/dev/null),$(FORMAT_SOURCES))

.PHONY: format check-format
format:
	@$(CLANG_FORMAT) -i --style=file $(FORMAT_SOURCES)
	@rm -f $(FORMAT_PENDING)

check-format:
	@unformatted=$$($(CLANG_FORMAT) --style=file --dry-run $(FORMAT_CHECKED) 2>&1 | \
	  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: warning:.*/\1/p' | sort -u); \
	if [ -n "$$unformatted" ]; then \
	  echo "These files need 'make format':"; echo "$$unformatted" | sed 's/^/  /'; exit 1; fi
