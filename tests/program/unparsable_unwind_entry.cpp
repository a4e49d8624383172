// SPDX-License-Identifier: MIT
// Linked into a copy of the launcher: one unwind table entry that GNU ld
// cannot parse, a common information entry (CIE) with the augmentation "zX",
// whose letter X it does not know. The linker then warns "no .eh_frame_hdr
// table will be created" and writes the header without its sorted search
// table, as it does for any object whose tables it cannot read; the
// unwinder has to search the tables entry by entry. No frame description
// refers to this entry, so it changes nothing else.
asm(".pushsection .eh_frame,\"a\",@progbits\n"
    ".balign 8\n"
    ".long 12\n"            // length of what follows
    ".long 0\n"             // CIE id: this is a CIE
    ".byte 1\n"             // version
    ".asciz \"zX\"\n"       // augmentation
    ".byte 1, 0x78, 16, 0\n"  // code and data alignment, return address column, no augmentation data
    ".popsection\n");
