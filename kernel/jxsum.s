# The image checksum, stamped by jxsumstamp after linking (not loaded).
.section .jxsum,"",@progbits
.balign 4
.long 0
.section .note.GNU-stack,"",@progbits
