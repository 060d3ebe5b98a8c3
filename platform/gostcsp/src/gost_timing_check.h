// gost_timing_check.h — the constant-time curve code runs under Valgrind with its secrets marked
// undefined, so that any branch or address that depends on them is reported. A value the code
// may branch on (whether the inputs were in range, whether the result came out) is declared
// public there; in the shipped build the declaration is nothing.
#pragma once

#if defined(GOSTCSP_TIMING_CHECK)
#include <valgrind/memcheck.h>
#define DECLARE_PUBLIC(x) VALGRIND_MAKE_MEM_DEFINED(&(x), sizeof(x))
#else
#define DECLARE_PUBLIC(x) ((void)0)
#endif
