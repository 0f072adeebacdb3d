/*
 * orders.c - a small order book on the database calls of noldb3.h.
 *
 * Creates a database with an application identifier, adds customers and
 * orders with string keys, finds them in every mode, steps through them,
 * locks and changes a record, takes a semaphore, groups several adds in one
 * transaction, and finally shows that a wrong identifier is refused.
 *
 *     orders FILE
 */
#include <noldb3.h>
#include <stdio.h>
#include <string.h>

#define APP_ID32 0x4F524452L /* "ORDR" */
#define APP_ID16 1

#define K_CUSTNO 1   /* customer number, unique  */
#define K_CITY 2     /* customer city, duplicates */
#define K_ORDERNO 3  /* order number, unique     */
#define K_ORDCUST 4  /* order's customer, dups   */

static char custno[8], cname[32], city[24];
static int32_t credit;
static FIELDDESC customer[] = {
    {'S', 'S', 'U', sizeof custno, K_CUSTNO, custno},
    {'S', 'N', 'N', sizeof cname, 0, cname},
    {'S', 'S', 'D', sizeof city, K_CITY, city},
    {'L', 'N', 'N', 4, 0, &credit},
    {'E', 0, 0, 0, 0, NULL},
};

static char orderno[8], ordcust[8], item[32];
static int16_t quantity;
static FIELDDESC order[] = {
    {'S', 'S', 'U', sizeof orderno, K_ORDERNO, orderno},
    {'S', 'S', 'D', sizeof ordcust, K_ORDCUST, ordcust},
    {'S', 'N', 'N', sizeof item, 0, item},
    {'I', 'N', 'N', 2, 0, &quantity},
    {'E', 0, 0, 0, 0, NULL},
};

static DBHANDLE db;
static uint8_t recbuf[512];

static int fail(const char *what) {
    fprintf(stderr, "orders: %s: %d (%s)\n", what, db.dbstatus, KRSTATUSTEXT(db.dbstatus));
    return 1;
}

static int add_customer(const char *no, const char *name, const char *town, int32_t limit) {
    snprintf(custno, sizeof custno, "%s", no);
    snprintf(cname, sizeof cname, "%s", name);
    snprintf(city, sizeof city, "%s", town);
    credit = limit;
    return DBRECORDADD(&db, customer);
}

static int add_order(const char *no, const char *cust, const char *what, int16_t count) {
    snprintf(orderno, sizeof orderno, "%s", no);
    snprintf(ordcust, sizeof ordcust, "%s", cust);
    snprintf(item, sizeof item, "%s", what);
    quantity = count;
    return DBRECORDADD(&db, order);
}

/* The find's status: 0 the key itself, 2 a greater one, 3 a smaller one. */
static void show_find(const char *key, int16_t mode, const char *label) {
    int found = DBRECORDFIND(&db, K_CUSTNO, key, mode);
    int16_t status = db.dbstatus;
    if (found && DBRECORDREAD(&db, customer))
        printf("  %-18s %s: %s, %s (status %d)\n", label, key, custno, cname, status);
    else
        printf("  %-18s %s: none (status %d)\n", label, key, status);
}

int main(int argc, char **argv) {
    DBCONTEXT *ctx = NULL;
    uint8_t custom[512];
    int32_t id32 = APP_ID32;
    int16_t id16 = APP_ID16, mode;
    const char *file;
    int n;

    if (argc != 2) {
        fprintf(stderr, "usage: orders FILE\n");
        return 2;
    }
    file = argv[1];
    remove(file);
    if (!DBINIT(&ctx)) return fprintf(stderr, "orders: no context block\n"), 1;

    memset(custom, 0, sizeof custom);
    memcpy(custom + 506, &id32, 4);
    memcpy(custom + 510, &id16, 2);
    if (!DBCREATE(ctx, &db, recbuf, sizeof recbuf, file, DBF_RETRY, custom)) return fail("create");

    if (!add_customer("C100", "Alder & Sons", "Leeds", 5000) ||
        !add_customer("C200", "Birch Ltd", "York", 2500) ||
        !add_customer("C300", "Cedar plc", "Leeds", 8000))
        return fail("add customer");

    /* Several orders as one transaction. */
    DBTRANSACTIONBEGIN(&db);
    n = add_order("O001", "C100", "oak planks", 40) && add_order("O002", "C300", "ash beams", 12) &&
        add_order("O003", "C100", "pine boards", 75);
    DBTRANSACTIONEND(&db, (int16_t)n);
    if (!n) return fail("add order");
    printf("%s: %ld customers and orders\n", file, (long)DBRECORDCOUNT(&db));

    printf("finding customers:\n");
    show_find("C200", 1, "equal");
    show_find("C250", 1, "equal");
    show_find("C200", 2, "greater");
    show_find("C250", 3, "greater or equal");
    show_find("C200", 4, "less");
    show_find("C250", 5, "less or equal");

    printf("customers in Leeds:\n");
    for (mode = 3; DBRECORDSKIP(&db, K_CITY, mode); mode = 1) {
        if (!DBRECORDREAD(&db, customer)) return fail("read");
        if (strcmp(city, "Leeds") == 0) printf("  %s %s\n", custno, cname);
    }
    printf("orders of C100:\n");
    if (DBRECORDFIND(&db, K_ORDCUST, "C100", 1)) {
        do {
            if (!DBRECORDREAD(&db, order)) return fail("read order");
            if (strcmp(ordcust, "C100") != 0) break;
            printf("  %s %d x %s\n", orderno, quantity, item);
        } while (DBRECORDSKIP(&db, K_ORDCUST, 1));
    }

    /* Raise a credit limit under the record lock, with a semaphore that
     * tells other programs the limits are being reviewed. */
    if (!DBSEMAPHORELOCK(&db, 1)) return fail("semaphore");
    if (!DBRECORDFIND(&db, K_CUSTNO, "C200", 1) || !DBRECORDLOCK(&db)) return fail("lock");
    printf("record test after the lock: %d\n", DBRECORDTEST(&db));
    if (!DBRECORDREAD(&db, customer)) return fail("read");
    credit += 1000;
    if (!DBRECORDUPDATE(&db, customer) || !DBRECORDUNLOCK(&db)) return fail("update");
    if (!DBSEMAPHOREUNLOCK(&db, 1)) return fail("semaphore");
    if (!DBRECORDFIND(&db, K_CUSTNO, "C200", 1) || !DBRECORDREAD(&db, customer)) return fail("find");
    printf("C200 credit now %ld\n", (long)credit);
    printf("a unique number: %ld\n", (long)DBUNIQUEIDGET(&db));
    if (!DBCLOSE(&db)) return fail("close");

    if (DBOPEN(ctx, &db, recbuf, sizeof recbuf, file, 0, APP_ID32 + 1, APP_ID16))
        return fprintf(stderr, "orders: a wrong identifier was accepted\n"), 1;
    printf("open with another identifier: %d (%s)\n", db.dbstatus, KRSTATUSTEXT(db.dbstatus));
    if (!DBOPEN(ctx, &db, recbuf, sizeof recbuf, file, 0, APP_ID32, APP_ID16)) return fail("open");
    printf("reopened: %ld records\n", (long)DBRECORDCOUNT(&db));
    DBCLOSE(&db);
    DBDONE(&ctx);
    return 0;
}
