/* A program built against an installed NOLDB3, as its users build theirs:
 * it makes a file, finds a key in it and walks it. Exit 0 when all went
 * as it should. */
#include <noldb3.h>
#include <stdio.h>
#include <string.h>

static int fail(const char *call, int16_t st) {
    fprintf(stderr, "consumer: %s: status %d (%s)\n", call, st, KRSTATUSTEXT(st));
    return 1;
}

int main(int argc, char **argv) {
    static const KEYDESC keys[] = {{1, KT_STRING, NULL}, {0, 0, NULL}};
    static IDXFILE h;
    char key[256], data[64];
    int16_t st;
    int i, walked = 0;
    if (argc != 2) return 2;
    remove(argv[1]);
    if ((st = BCREATE(&h, argv[1], 'E', 1, keys)) != 0) return fail("BCREATE", st);
    for (i = 0; i < 50; ++i) {
        memset(key, 0, sizeof key);
        sprintf(key, "key %02d", i);
        if ((st = CUNQADD(&h, 1, key, i, key, (int16_t)strlen(key))) != 0)
            return fail("CUNQADD", st);
    }
    memset(key, 0, sizeof key);
    strcpy(key, "key 17");
    if ((st = CFIND(&h, 1, key, 17, data, sizeof data)) != 0) return fail("CFIND", st);
    for (st = CFIRST(&h, 1, data, sizeof data); st == 0; st = CNEXT(&h, 1, data, sizeof data))
        ++walked;
    if (st != KR_NOTFOUND) return fail("CNEXT", st);
    if ((st = MCLOSE(&h)) != 0) return fail("MCLOSE", st);
    if (walked != 50) {
        fprintf(stderr, "consumer: walked %d entries, not 50\n", walked);
        return 1;
    }
    printf("consumer: 50 keys added, found and walked (%s)\n", KRSTATUSTEXT(0));
    return 0;
}
