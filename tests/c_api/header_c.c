/* Compiles the public header as C and calls through the shared library. */
#include <noldb3.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    IDXFILE handle;
    memset(&handle, 0, sizeof handle);
    if (CHECKPSP(&handle) != 'I') return 1;
    if (SETPSP(&handle, 'O') != 0 || CHECKPSP(&handle) != 'O') return 2;
    if (sizeof(SEGDESC) != 9) return 3;
    if (strcmp(KRSTATUSTEXT(KR_NOTOPEN), "handle not open") != 0) return 4;
    {
        IDXHEADER header;
        CRTNWHDR(&header);
        header.byteorder[0] = 1;
        header.byteorder[1] = header.byteorder[2] = header.byteorder[3] = 0;
        if (CHKHDR(&header) != 0) return 5;
    }
    if (KEFACOPYRIGHT() == NULL) return 6;
    /* The build number is reached by its name in the shared library. */
    if (DBBUILDNUMBER() != 36) return 7;
    if (offsetof(DBVERSION, vb_major) != 4 || offsetof(DBVERSION, vb_minor) != 6 ||
        offsetof(DBVERSION, vb_build) != 10)
        return 8;
    puts("C interface ok");
    return 0;
}
