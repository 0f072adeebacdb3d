/* phonebook: a small phone book kept in one index file.
 *
 *   phonebook FILE
 *
 * Creates FILE anew (an existing one is replaced), adds 200 people under
 * four key numbers, then reopens it shared and finds, walks, changes and
 * deletes some of them. Every person has one record number, which is the
 * record value of all four of their keys.
 *
 *   key 1  name "Surname, Given"   case-folded string  data: the card text
 *   key 2  e-mail address          string              data: phone number
 *   key 3  birth year              long                no data
 *   key 4  (city, birth year)      segmented           no data
 *
 * Key 4 sorts by city, then by birth year youngest first: its segment list
 * says so, and every program that opens the file must give the same list.
 */
#include <noldb3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { KEY_NAME = 1, KEY_EMAIL = 2, KEY_YEAR = 3, KEY_CITY_YEAR = 4 };
enum { PEOPLE = 200, LEAVING = 12 };

static const SEGDESC city_year_segments[] = {
    {KT_ISTRING, 0, 0, 0, {0}}, /* city, A-Z folded */
    {KT_LONG, 0, 0, 1, {0}},    /* birth year, descending */
    {KR_SEGEND, 0, 0, 0, {0}},
};

static const KEYDESC key_list[] = {
    {KEY_NAME, KT_ISTRING, NULL},
    {KEY_EMAIL, KT_STRING, NULL},
    {KEY_YEAR, KT_LONG, NULL},
    {KEY_CITY_YEAR, KT_SEGMENTED, city_year_segments},
    {0, 0, NULL},
};

static const char *const given_names[20] = {
    "Anna", "Bruno", "Clara", "David", "Eva",   "Felix", "Greta", "Hugo", "Ida",  "Jonas",
    "Karin", "Lars", "Maria", "Nils", "Olga", "Paul",  "Rosa",  "Sven", "Tina", "Ulrich"};
static const char *const surnames[10] = {"Berg",  "Dahl",   "Eklund",   "Falk",   "Holm",
                                         "Lind",  "Moberg", "Sandberg", "Strand", "Wall"};
static const char *const cities[6] = {"Bergen", "Oslo", "Stavanger", "Tromso", "Trondheim",
                                      "Drammen"};

static const char *file_name;

/* Every call returns a status; a negative one ends the program with the
 * call's name and the status's meaning. */
static int16_t must(int16_t status, const char *call) {
    if (status < 0) {
        fprintf(stderr, "phonebook: %s: %s failed: status %d (%s)\n", file_name, call, status,
                KRSTATUSTEXT(status));
        exit(1);
    }
    return status;
}

/* Person number i, 0..PEOPLE-1, always comes out the same. */
typedef struct PERSON {
    char name[64];   /* "Surname, Given" */
    char email[64];
    char phone[24];
    const char *city;
    int32_t year;
} PERSON;

static void make_person(int i, PERSON *p) {
    const char *given = given_names[i % 20];
    const char *surname = surnames[i / 20];
    sprintf(p->name, "%s, %s", surname, given);
    sprintf(p->email, "%s.%s@example.org", given, surname);
    sprintf(p->phone, "+47 22 %02d %02d %02d", 10 + i % 90, (i * 7) % 100, (i * 13) % 100);
    p->city = cities[(i * 5) % 6];
    p->year = 1950 + (i * 17) % 55;
}

/* A segmented key value: one length byte, then the segments in their own
 * layouts; here the city with its NUL and the year as a long. A search
 * value may stop after the city. Returns the value's full length. */
static int city_year_key(uint8_t *key, const char *city, const int32_t *year) {
    size_t n = strlen(city) + 1;
    memcpy(key + 1, city, n);
    if (year != NULL) {
        memcpy(key + 1 + n, year, sizeof *year);
        n += sizeof *year;
    }
    key[0] = (uint8_t)n;
    return (int)n + 1;
}

/* The card is the long data of key 1. Every ninth person has notes of a
 * few kilobytes, which the library keeps as several pieces. */
static int make_card(int i, const PERSON *p, char *card, size_t size) {
    int len = snprintf(card, size, "%s\nphone %s\ne-mail %s\ncity %s\nborn %ld\n", p->name,
                       p->phone, p->email, p->city, (long)p->year);
    if (i % 9 == 0) {
        int line = 0;
        len += snprintf(card + len, size - len, "notes:\n");
        while ((size_t)len + 80 < size && line < 12 + i % 30) {
            ++line;
            len += snprintf(card + len, size - len,
                            "  %2d. met at the %s office; follow up about order %d\n", line,
                            p->city, 4000 + i * 31 + line);
        }
    }
    return len;
}

static void add_person(IDXFILE *pb, int i) {
    PERSON p;
    char card[4096];
    uint8_t key[64];
    int32_t rec;
    int cardlen;

    make_person(i, &p);
    cardlen = make_card(i, &p, card, sizeof card);
    /* The next record number comes back in reqrcval. */
    must(CNEXTREC(pb), "CNEXTREC");
    rec = pb->reqrcval;

    /* A name and an e-mail address belong to one person only. */
    must(CUNQADD(pb, KEY_NAME, p.name, rec, card, (int16_t)cardlen), "CUNQADD name");
    must(CUNQADD(pb, KEY_EMAIL, p.email, rec, p.phone, (int16_t)strlen(p.phone)),
         "CUNQADD e-mail");
    /* Many people share a year or a city: duplicate keys, told apart by
     * their record values. */
    must(CDUPADD(pb, KEY_YEAR, &p.year, rec, NULL, 0), "CDUPADD year");
    city_year_key(key, p.city, &p.year);
    must(CDUPADD(pb, KEY_CITY_YEAR, key, rec, NULL, 0), "CDUPADD city and year");
}

/* Removes all four keys of person i; they all carry the same record value. */
static void delete_person(IDXFILE *pb, int i, int32_t rec) {
    PERSON p;
    uint8_t key[64];
    make_person(i, &p);
    city_year_key(key, p.city, &p.year);
    must(CDELETE(pb, KEY_NAME, p.name, rec), "CDELETE name");
    must(CDELETE(pb, KEY_EMAIL, p.email, rec), "CDELETE e-mail");
    must(CDELETE(pb, KEY_YEAR, &p.year, rec), "CDELETE year");
    must(CDELETE(pb, KEY_CITY_YEAR, key, rec), "CDELETE city and year");
}

static void find_by_name(IDXFILE *pb, const char *name) {
    static char card[4096];
    int16_t found = CFIND(pb, KEY_NAME, name, 0, card, sizeof card - 1);
    /* 0: that key and record value; 1: that key under another record
     * value; 2: no such key, the handle rests on the next greater one;
     * -1: nothing at or after it under this key number. */
    if (found == -1) {
        printf("no \"%s\", nor any name after it\n", name);
        return;
    }
    must(found, "CFIND");
    if (found == 2) {
        printf("no \"%s\"; next in the book is \"%s\"\n", name, (const char *)pb->reqkey);
        return;
    }
    card[pb->reqdatalen] = '\0';
    printf("found \"%s\", record %ld, card of %d bytes:\n%s", (const char *)pb->reqkey,
           (long)pb->reqrcval, pb->retdatalen, card);
}

/* Everybody in one city, youngest first. A search value with only the
 * first segment compares equal to every key that begins with it, so the
 * record value decides: 0 lies below every record number, and the search
 * lands on the first of those keys. */
static void walk_city(IDXFILE *pb, const char *city) {
    uint8_t key[64];
    int16_t st;
    int shown = 0;
    city_year_key(key, city, NULL);
    printf("people in %s, youngest first:", city);
    for (st = CFIND(pb, KEY_CITY_YEAR, key, 0, NULL, 0);
         st >= 0 && strcmp((const char *)pb->reqkey + 1, city) == 0;
         st = CNEXT(pb, KEY_CITY_YEAR, NULL, 0)) {
        int32_t year;
        memcpy(&year, (const uint8_t *)pb->reqkey + 1 + strlen(city) + 1, sizeof year);
        if (shown++ < 8) printf(" %ld/%ld", (long)year, (long)pb->reqrcval);
    }
    if (st < -1) must(st, "CFIND or CNEXT");
    printf("%s (%d in all)\n", shown > 8 ? " ..." : "", shown);
}

/* The three youngest, walking key 3 backwards from its end. */
static void walk_youngest(IDXFILE *pb) {
    int16_t st;
    int32_t year;
    int n = 0;
    printf("born last:");
    for (st = CLAST(pb, KEY_YEAR, NULL, 0); st >= 0 && n < 3; st = CPREV(pb, KEY_YEAR, NULL, 0)) {
        memcpy(&year, pb->reqkey, sizeof year);
        printf(" %ld (record %ld)", (long)year, (long)pb->reqrcval);
        ++n;
    }
    if (st < -1) must(st, "CPREV");
    printf("\n");
}

int main(int argc, char **argv) {
    static const char title[] = "NOLDB3 phone book example";
    IDXFILE pb; /* owned by the program; the library fills it in */
    PERSON p;
    char card[4096];
    int i, cardlen;
    int16_t st;

    if (argc != 2) {
        fprintf(stderr, "usage: phonebook FILE\n");
        return 2;
    }
    file_name = argv[1];
    memset(&pb, 0, sizeof pb);

    /* Create exclusively, low byte first, with the key descriptions. */
    KRUNLINK(file_name);
    must(BCREATE(&pb, file_name, 'E', 1, key_list), "BCREATE");
    for (i = 0; i < PEOPLE; ++i) add_person(&pb, i);
    must(CSETCUST(&pb, title, (int16_t)strlen(title)), "CSETCUST");
    must(MCLOSE(&pb), "MCLOSE");
    printf("%s: %d people added under 4 key numbers\n", file_name, PEOPLE);

    /* Reopen shared, read and write, so other programs may use the file
     * meanwhile. The key list must match the file's key types. */
    must(BOPEN(&pb, file_name, 'S', 2, key_list), "BOPEN");
    if (pb.openmode != 'S') printf("(the file could not be shared; it is open exclusively)\n");

    find_by_name(&pb, "dahl, eva"); /* key 1 folds case */
    find_by_name(&pb, "Lind, Bo");
    walk_city(&pb, "Oslo");
    walk_youngest(&pb);

    /* Change one card: a new phone number. */
    make_person(42, &p);
    strcpy(p.phone, "+47 99 00 00 42");
    cardlen = make_card(42, &p, card, sizeof card);
    must(CFIND(&pb, KEY_NAME, p.name, 0, NULL, 0), "CFIND");
    must(CCHANGE(&pb, KEY_NAME, p.name, pb.reqrcval, card, (int16_t)cardlen), "CCHANGE");
    printf("changed the card of %s\n", p.name);

    /* Some people leave: every seventeenth, with all their keys. Their
     * record number is found under their name. */
    for (i = 0; i < LEAVING; ++i) {
        int who = i * 17;
        make_person(who, &p);
        st = CFIND(&pb, KEY_NAME, p.name, 0, NULL, 0);
        if (st < -1) must(st, "CFIND");
        if (st == 0 || st == 1) delete_person(&pb, who, pb.reqrcval);
    }
    printf("deleted %d people\n", LEAVING);

    /* A person who left is gone from every key number. */
    make_person(17, &p);
    st = CFIND(&pb, KEY_EMAIL, p.email, 0, NULL, 0);
    if (st < -1) must(st, "CFIND");
    printf("%s: %s\n", p.email, st == 0 || st == 1 ? "still there (wrong)" : "gone");

    must(CSETCNT(&pb, PEOPLE - LEAVING), "CSETCNT");
    must(MCLOSE(&pb), "MCLOSE");
    printf("%s: closed with %d people\n", file_name, PEOPLE - LEAVING);
    return 0;
}
