/* header_demo: builds the header of a new index file, writes it as block 0
 * of a file, reads it back and prints its fields.
 *
 *   header_demo FILE [1|2]     (byte order: 1 low byte first, 2 high first)
 */
#include <noldb3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Returns 1 so that main can report a failure and end with that exit status in one statement. */
static int fail(const char *file, const char *call, int16_t status) {
    fprintf(stderr, "header_demo: %s: %s failed: %d (%s)\n", file, call, status,
            KRSTATUSTEXT(status));
    return 1;
}

int main(int argc, char **argv) {
    static const uint8_t low_first[4] = {1, 0, 0, 0};
    static const uint8_t high_first[4] = {0, 0, 0, 1};
    /* Static storage makes these 1024 - 636 = 388 bytes zero; they fill block 0 up behind the
       header. */
    static uint8_t block_tail[KR_BLOCKLEN - KR_HDRLEN];
    IDXFILE handle;
    IDXHEADER header;
    const char *file;
    int order, i;
    int16_t rc;

    if (argc < 2) {
        fprintf(stderr, "usage: header_demo FILE [1|2]\n");
        return 2;
    }
    file = argv[1];
    /* Only 2 selects high byte first; other numbers, and text that atoi turns into 0, fall back to
       low byte first. */
    order = argc > 2 ? atoi(argv[2]) : 1;

    memset(&handle, 0, sizeof handle);
    memcpy(handle.byteorder, order == 2 ? high_first : low_first, 4);
    /* CRTNWHDR leaves the marker alone, so it must be set here; the header is otherwise still
       uninitialised. */
    memcpy(header.byteorder, handle.byteorder, 4);
    CRTNWHDR(&header);

    KRUNLINK(file);
    if (MEXLCREATE(&handle, file) < 0) return fail(file, "MEXLCREATE", -1);
    rc = HDRWRTE(&handle, &header);
    /* KRWRITE has no offset argument: it goes on at the current position, so it must directly
       follow the header write. */
    if (rc == 0) rc = KRWRITE(&handle, block_tail, sizeof block_tail);
    /* Closing before rc is tested releases the file on the failure path too. */
    MEXLCLOSE(&handle);
    if (rc != 0) return fail(file, "HDRWRTE", rc);

    /* Wipes the built values, so what is printed below comes from the file. */
    memset(&header, 0, sizeof header);
    if (MEXLOPEN(&handle, file, 1) < 0) return fail(file, "MEXLOPEN", -1);
    rc = HDRREAD(&handle, &header);
    MEXLCLOSE(&handle);
    if (rc != 0) return fail(file, "HDRREAD", rc);

    printf("file        %s\n", file);
    printf("byte order  %s\n", header.byteorder[0] == 1 ? "low byte first" : "high byte first");
    printf("updcount    %ld\n", (long)header.updcount);
    printf("rootnde     %ld\n", (long)header.rootnde);
    printf("levels      %ld\n", (long)header.levels);
    printf("nextnde     %ld\n", (long)header.nextnde);
    printf("nextrec     %ld\n", (long)header.nextrec);
    printf("nodecount   %ld\n", (long)header.nodecount);
    printf("freenode    %ld\n", (long)header.freenode);
    printf("datacount   %ld\n", (long)header.datacount);
    printf("usercount   %ld\n", (long)header.usercount);
    printf("customlen   %ld\n", (long)header.customlen);
    printf("key types  ");
    for (i = 0; i < 32; ++i) printf(" %d", header.keytype[i]);
    printf("\n");
    return 0;
}
