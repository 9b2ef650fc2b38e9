#pragma once
// elf_aux_info(3): a value of the process's auxiliary vector. The AT_* names come from
// <machine/elf.h>, which FreeBSD's <sys/auxv.h> includes.

#include <sys/cdefs.h>
#include <sys/types.h>
#include <machine/elf.h>

__BEGIN_DECLS
int elf_aux_info(int aux, void* buf, int buflen);
__END_DECLS
