#pragma once
// backtrace(3), FreeBSD's libexecinfo: counts are size_t (glibc's are int).

#include <sys/cdefs.h>
#include <stddef.h>

__BEGIN_DECLS
size_t backtrace(void** buffer, size_t size);
char** backtrace_symbols(void* const* buffer, size_t size);
int backtrace_symbols_fd(void* const* buffer, size_t size, int fd);
__END_DECLS
