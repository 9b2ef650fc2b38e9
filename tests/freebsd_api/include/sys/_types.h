#pragma once
// FreeBSD's base types (__size_t, __rune_t, ...). GCC's own <stddef.h> includes this header
// when __FreeBSD__ is set; nothing the check compiles names these types, so it is empty.
