/*
 * noldb3.h - the exported interface of the NOLDB3 record and index library.
 *
 * Usable from C and C++. Every routine returns a 16-bit status (0 success,
 * a negative code on failure) unless its comment says otherwise. Far
 * pointers of the original interface are ordinary pointers here; 16-bit
 * and 32-bit quantities keep their widths.
 *
 * Calls may come from several threads: the library serialises them with
 * one library-wide lock, so each call runs alone as the original assumes.
 */
#ifndef NOLDB3_H
#define NOLDB3_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NOLDB3_API __attribute__((visibility("default")))
#else
#define NOLDB3_API
#endif

/* ------------------------------------------------------------------ */
/* Status codes                                                        */
/* ------------------------------------------------------------------ */

#define KR_OK             0
#define KR_NOTFOUND       (-1)    /* not found / no entry / refused / timeout   */
#define KR_BADARG         (-2)    /* bad argument                               */
#define KR_NOTOPEN        (-3)    /* handle not open                            */
#define KR_WRITEFAIL      (-4)    /* write or flush failed, node not obtained   */
#define KR_BADHEADER      (-5)    /* header signature wrong                     */
#define KR_SEEKFAIL       (-7)    /* seek did not reach the position            */
#define KR_DISKFULL       (-8)    /* short write, file not grown, no space      */
#define KR_SHORTREAD      (-9)    /* read delivered fewer bytes than asked      */
#define KR_OLDFILE        (-10)   /* old file missing or cannot be opened       */
#define KR_NEWFILE        (-11)   /* new or temporary file cannot be created    */
#define KR_PIECEORDER     (-12)   /* pieces of a stored item out of order       */
#define KR_DAMAGEDKEY     (-13)   /* tree check found a damaged key             */
#define KR_NOKEYFIELD     (-14)   /* no field with that key number / no key form*/
#define KR_NOCURRENT      (-16)   /* no current entry, or changed by another    */
#define KR_NOIMAGE        (-18)   /* record image not added, or missing         */
#define KR_SIGNATURE      (-20)   /* record's list signature differs            */
#define KR_CHECKSUM       (-21)   /* record's checksum wrong                    */
#define KR_FIELDTYPE      (-22)   /* field list: bad field type letter          */
#define KR_FIELDKEYTYPE   (-23)   /* field list: key type does not fit          */
#define KR_FIELDDUP       (-24)   /* field list: bad duplicate flag             */
#define KR_FIELDLEN       (-25)   /* field list: field length out of range      */
#define KR_KEYTOOLONG     (-26)   /* string, segmented or counted key too long  */
#define KR_KEYNUMRANGE    (-27)   /* key number above the allowed range         */
#define KR_TRUNCATED      (-28)   /* caller's buffer too small, copy truncated  */
#define KR_EXISTS         (-29)   /* create: the file already exists            */
#define KR_DAMAGED        (-30)   /* search failed, tree inconsistent           */
#define KR_FREELIST       (-31)   /* free-node list damaged                     */
#define KR_BYTEORDER      (-32)   /* create: byte order not 1, 2 or 3           */
#define KR_READONLY       (-33)   /* change on a read-only handle               */
#define KR_NOMEMORY       (-34)   /* out of memory                              */
#define KR_KEYTYPE        (-35)   /* key type above 20, or differs from file's  */
#define KR_KEYTYPECHG     (-36)   /* key type change on a key number in use     */
#define KR_SEGLIST        (-37)   /* invalid segment list or segment type       */
#define KR_INTERRUPTED    (-40)   /* open: a mode 4 write was interrupted       */
#define KR_SHAREDOPEN     (-101)  /* shared open: no update lock, no exclusive  */
#define KR_BUSY           (-102)  /* access bracket could not begin             */
#define KR_LOCKED         (-104)  /* held by another live program               */
#define KR_LOCKMINE       (-105)  /* test: held by this handle                  */
#define KR_LOCKFREE       (-106)  /* test: not held                             */
#define KR_NORECLOCK      (-107)  /* cursor change/delete without record lock   */
#define KR_RELOCK         (-108)  /* share byte not locked again after commit   */
#define KR_LOCKCHECK      (-200)  /* byte-range locks do not work               */
#define KR_APPID          (-201)  /* database open: application id differs      */

/* The meaning text of a status code ("unknown status code" otherwise).
 * The text is static; never NULL. */
NOLDB3_API const char *KRSTATUSTEXT(int16_t status);

/* ------------------------------------------------------------------ */
/* Caller-owned descriptions                                           */
/* ------------------------------------------------------------------ */

/* Segment list entry (9 bytes, byte-exact). A list ends with an entry
 * whose sg_type is 31. sg_field is in the machine's order. */
#pragma pack(push, 1)
typedef struct SEGDESC {
    uint8_t sg_type;    /* key type of the segment; 31 ends the list   */
    int16_t sg_field;   /* field number the segment is taken from       */
    uint8_t sg_maxlen;  /* characters or bytes taken at most; 0 = 242   */
    uint8_t sg_desc;    /* non-zero: the segment sorts descending       */
    uint8_t sg_unused[4];
} SEGDESC;
#pragma pack(pop)

#define KR_SEGEND 31

/* Key description list entry. A list ends at the first entry whose
 * kd_keynum is 0. */
typedef struct KEYDESC {
    uint8_t kd_keynum;        /* key number 1..25; 0 ends the list       */
    uint8_t kd_keytype;       /* key type 0..20                           */
    const SEGDESC *kd_segs;   /* segment list of the key number, or NULL  */
} KEYDESC;

/* Key types. Only the low five bits of a type byte count. */
#define KT_STRING     0   /* NUL-terminated bytes                         */
#define KT_ISTRING    1   /* NUL-terminated, A-Z compare as a-z            */
#define KT_COUNTED    2   /* length byte, then that many bytes             */
#define KT_SHORT      3   /* 16-bit signed, machine order                  */
#define KT_SHORT2     4   /* as KT_SHORT                                   */
#define KT_LONG       5   /* 32-bit signed, machine order                  */
#define KT_SEGMENTED  8   /* length byte, then segments                    */
#define KT_CUSTOM0    16  /* 16..20: as KT_COUNTED                         */
#define KT_CUSTOM4    20

/* Fixed key numbers kept by the library. */
#define KR_MAXKEYNUM 25    /* highest key number of the application   */
#define KR_FREERECKEY 28   /* reusable record numbers                  */
#define KR_IMAGEKEY 29     /* record images                            */
#define KR_LOCKKEY 30      /* semaphores and record locks              */

/* File attribute bits. Only KA_READONLY has a meaning on this system: it
 * maps to the file's write permission bits. Hidden, system and the
 * network shareable bit are accepted and ignored, and read back as 0. */
#define KA_READONLY 0x01
#define KA_HIDDEN 0x02
#define KA_SYSTEM 0x04
#define KA_SHAREABLE 0x80

/* ------------------------------------------------------------------ */
/* Index file handle                                                   */
/* ------------------------------------------------------------------ */

struct KRCURSOR;   /* cursor record, owned by the library */

/* The index file handle. Allocated and owned by the caller; contents are
 * undefined until the first successful create or open. It lives only in
 * memory, so it is not packed; the fields keep their order and widths.
 * The eight vmark bytes spell VALIDATE while the handle is valid. */
typedef struct IDXFILE {
    uint8_t custom[512];        /* copy of the custom area                */
    char vmark0, vmark1;        /* 'V', 'A'                               */
    int16_t reqkeynum;          /* request: key number                    */
    void *reqkey;               /* request: key value                     */
    int32_t reqrcval;           /* request: record value                  */
    void *reqdata;              /* request: data buffer                   */
    int16_t reqdatalen;         /* request: data length in, delivered out */
    char openstate;             /* 'O' open, 'C' closed                   */
    int16_t retdatalen;         /* length delivered by the last data call */
    int16_t status;             /* status of the last call                */
    int16_t iostatus;           /* detail of the last failed disk step    */
    int16_t pendstatus;         /* deferred status, reported by brackets  */
    char vmark2;                /* 'L'                                    */
    uint8_t byteorder[4];       /* byte-order marker; [0] == 1: low first */
    int32_t rootnde;            /* root node number                       */
    char vmark3;                /* 'I'                                    */
    int16_t levels;             /* number of tree levels                  */
    int32_t nextnde;            /* next never-used node number            */
    int32_t nextrec;            /* record-number counter                  */
    int32_t nodecount;          /* node slots present in the file         */
    int32_t freenode;           /* head of the free-node list, -1 empty   */
    int32_t datacount;          /* kept for the data-record layer         */
    int32_t usercount;          /* user counter                           */
    int16_t customlen;          /* valid length of the custom area        */
    uint8_t keytype[32];        /* key type per key number 0..31          */
    const SEGDESC *keysegs[32]; /* segment list per key number, or NULL   */
    char vmark4;                /* 'D'                                    */
    int16_t dlistcheck;         /* 1: data calls check the field list     */
    int16_t dbmode;             /* 1: opened by the database layer        */
    int16_t recreuse;           /* 1: deleted record numbers are reused   */
    int16_t lockoptional;       /* 1: cursor changes need no record lock  */
    int16_t fd;                 /* system file handle, -1 none            */
    int16_t hdrdirty;           /* 1: header fields changed, not written  */
    int16_t srchmode;           /* search mode                            */
    char vmark5;                /* 'A'                                    */
    /* engine work area */
    int16_t reqdbyte;           /* data byte of the request / current     */
    uint8_t curkeybuf[256];     /* current entry: key bytes, data bytes   */
    int16_t pathkey;            /* key number path was filled for, -1     */
    int16_t srchword;           /* word written by the search             */
    int32_t path[20];           /* node per level of the last descent     */
    int16_t lastcmp;            /* last entry test result                 */
    int16_t lastkeycmp;         /* key-only part of that test             */
    uint8_t workspare;
    char fname[256];            /* file name as given, NUL-terminated     */
    int16_t filemode;           /* write-back mode 0..4                   */
    int16_t grown;              /* 1: extended since last commit          */
    void *recbuf;               /* caller's record image buffer           */
    int16_t recbuflen;          /* its size                               */
    uint8_t recid;              /* record identifier byte                 */
    int32_t currec;             /* current record number, -1 none         */
    int32_t lockrec;            /* record whose lock is held, -1 none     */
    int32_t lastupd;            /* update counter last seen               */
    int16_t shrslot;            /* share slot 0..127, -1 none             */
    char openmode;              /* 'E' exclusive, 'S' shared              */
    char access;                /* 1 read only, 2 read and write          */
    char lockstate;             /* 'U' update lock not held, 'L' held     */
    char readnest;              /* read bracket depth                     */
    char writenest;             /* write/open bracket depth               */
    int16_t lockbusy;           /* 1 while a semaphore operation runs     */
    /* deletion work area */
    int32_t delchild;           /* node handled one level below           */
    int32_t delnode;            /* interior node being repaired           */
    int16_t delcount;           /* entries / child pointers left          */
    int32_t delright;           /* rightnde of the node being freed       */
    int32_t delleft;            /* leftnde of the node being freed        */
    int16_t dellevel;           /* level being repaired                   */
    int32_t delleftmost;        /* leftmost of the node being freed       */
    int16_t delprop;            /* 1: a separator above must follow       */
    uint8_t delsep[256];        /* entry whose key becomes the separator  */
    char vmark6;                /* 'T'                                    */
    char lockflag[32];          /* per key number: 'U' or 'L'             */
    struct KRCURSOR *cursor[32];/* cursor record per key number, or NULL  */
    char vmark7;                /* 'E'                                    */
} IDXFILE;

/* ------------------------------------------------------------------ */
/* File header and node images                                         */
/* ------------------------------------------------------------------ */

/* The 636-byte header at offset 0 of an index file. All longs are in the
 * file's byte order on disk and in the machine's order in memory, except
 * byteorder, which is never converted. */
typedef struct IDXHEADER {
    uint8_t custom[512];  /*   0 caller's custom area                  */
    int32_t updcount;     /* 512 update counter, never 0               */
    int32_t magic_V;      /* 516 'V'                                   */
    uint8_t byteorder[4]; /* 520 the long 1 in the file's order        */
    int32_t rootnde;      /* 524 root node                             */
    int32_t magic_A;      /* 528 'A'                                   */
    int32_t magic_L;      /* 532 'L'                                   */
    int32_t magic_I;      /* 536 'I'                                   */
    int32_t levels;       /* 540 tree levels                           */
    int32_t magic_D;      /* 544 'D'                                   */
    int32_t nextnde;      /* 548 next never-used node                  */
    int32_t magic_A2;     /* 552 'A'                                   */
    int32_t nextrec;      /* 556 record-number counter                 */
    int32_t magic_T;      /* 560 'T'                                   */
    int32_t nodecount;    /* 564 node slots present                    */
    int32_t magic_1;      /* 568 '1'                                   */
    int32_t freenode;     /* 572 head of the free-node list, -1 empty  */
    int32_t datacount;    /* 576 kept for the data-record layer        */
    int32_t usercount;    /* 580 user counter                          */
    int32_t customlen;    /* 584 valid length of the custom area       */
    int32_t reserved[4];  /* 588 never read                            */
    uint8_t keytype[32];  /* 604 key type per key number               */
} IDXHEADER;

#define KR_HDRLEN 636
#define KR_BLOCKLEN 1024
#define KR_NODELEN 1024
#define KR_UPDLOCKBYTE 513      /* update lock byte                      */
#define KR_SHAREBYTE0 897       /* share byte of slot 0                  */
#define KR_SHARESLOTS 128
#define KR_WRITEMARK 1010       /* write-in-progress word, low first     */
#define KR_DISKMARK 1020        /* disk-update word, low first           */
#define KR_MARKVALUE 13245      /* 0x33BD                                */

/* A node image, header fields in the machine's order while in memory. */
typedef struct NODEIMAGE {
    int32_t leftmost;     /*  0 interior: child below the first entry   */
    int32_t rightnde;     /*  4 right sibling, -1 none; free: next free */
    int32_t leftnde;      /*  8 left sibling, -1 none                   */
    int16_t level;        /* 12 0 = leaf, -1 = free                     */
    int16_t nentries;     /* 14 entries in the node                     */
    int16_t freebytes;    /* 16 1006 less the entries' bytes            */
    uint8_t entries[1006];/* 18 packed entries, zero tail               */
} NODEIMAGE;

#define KR_ENTRYAREA 1006
#define KR_SPILLLEN 274
#define KR_MAXENTRIES 143

/* A node buffer: the image, its spill area and the owner fields. */
typedef struct NODEBUF {
    NODEIMAGE image;
    uint8_t spill[KR_SPILLLEN];
    IDXFILE *ownerhandle; /* handle whose node this is, NULL none        */
    int16_t ownerfd;      /* that handle's fd, -1 none                   */
    int32_t ownernde;     /* node held, -1 none                          */
} NODEBUF;

/* ------------------------------------------------------------------ */
/* Handle and file layer                                               */
/* ------------------------------------------------------------------ */

NOLDB3_API int16_t SETPSP(IDXFILE *handle, char state);
NOLDB3_API int16_t CHECKPSP(const IDXFILE *handle);
NOLDB3_API const char *KEFACOPYRIGHT(void);
NOLDB3_API int16_t INITKORBAL(IDXFILE *handle);

NOLDB3_API int16_t MEXLCREATE(IDXFILE *handle, const char *name);
NOLDB3_API int16_t MEXLOPEN(IDXFILE *handle, const char *name, int16_t access);
NOLDB3_API int16_t MSHROPEN(IDXFILE *handle, const char *name, int16_t access);
NOLDB3_API int16_t MEXLCLOSE(IDXFILE *handle);
NOLDB3_API int16_t MSHRCLOSE(IDXFILE *handle);
NOLDB3_API int16_t KRUNLINK(const char *name);
NOLDB3_API int16_t FILESEEK(IDXFILE *handle, int32_t number, int16_t size,
                            int32_t base);
NOLDB3_API int16_t KRREAD(IDXFILE *handle, void *buffer, uint16_t count);
NOLDB3_API int16_t KRWRITE(IDXFILE *handle, const void *buffer,
                           uint16_t count);
NOLDB3_API int16_t OSBFLUSH(IDXFILE *handle);

/* ------------------------------------------------------------------ */
/* Header and byte order                                               */
/* ------------------------------------------------------------------ */

NOLDB3_API int16_t INTELTOS(int16_t value, const uint8_t *marker);
NOLDB3_API int16_t STOINTEL(int16_t value, const uint8_t *marker);
NOLDB3_API int32_t FINTELTOL(int32_t value, const uint8_t *marker);
NOLDB3_API int32_t LTOINTEL(int32_t value, const uint8_t *marker);
NOLDB3_API void HDRTONATIVE(IDXHEADER *header, const uint8_t *marker);
NOLDB3_API void HDRTOINTEL(IDXHEADER *header, const uint8_t *marker);
NOLDB3_API void CRTNWHDR(IDXHEADER *header);
NOLDB3_API int16_t CHKHDR(const IDXHEADER *header);
NOLDB3_API int16_t HDRREAD(IDXFILE *handle, IDXHEADER *header);
NOLDB3_API int16_t HDRWRTE(IDXFILE *handle, IDXHEADER *header);
NOLDB3_API void SETFILE(IDXFILE *handle, const IDXHEADER *header);
NOLDB3_API void SETHDR(const IDXFILE *handle, IDXHEADER *header);
NOLDB3_API int16_t HDRUPDTE(IDXFILE *handle);
NOLDB3_API int32_t UPDREAD(IDXFILE *handle);

/* ------------------------------------------------------------------ */
/* Node layout                                                         */
/* ------------------------------------------------------------------ */

NOLDB3_API void NODETONATIVE(NODEIMAGE *node, const uint8_t *byteorder);
NOLDB3_API void NODETOINTEL(NODEIMAGE *node, const uint8_t *byteorder);
NOLDB3_API uint8_t *GTDATAPTR(const IDXFILE *handle, uint8_t *entry);
NOLDB3_API int32_t GTNPTR(const IDXFILE *handle, const uint8_t *entry);
NOLDB3_API uint8_t *KRGETKEY(NODEIMAGE *node, int16_t index);
NOLDB3_API int16_t GOODATA(const IDXFILE *handle, const uint8_t *entry);

/* ------------------------------------------------------------------ */
/* Keys                                                                */
/* ------------------------------------------------------------------ */

NOLDB3_API int16_t _KRKEYLEN(uint8_t type, const void *key);
NOLDB3_API int16_t KRKEYLEN(const IDXFILE *handle, int16_t keynum,
                            const void *key);
NOLDB3_API int16_t KRKEYCMP(IDXFILE *handle, int16_t keynum, uint8_t type,
                            const void *a, const void *b);
NOLDB3_API void KRKEYCPY(const IDXFILE *handle, int16_t keynum, void *dest,
                         const void *src);
NOLDB3_API void INCRKEYVAL(IDXFILE *handle, int16_t keynum, uint8_t type,
                           void *key);
NOLDB3_API void CUSTINCRKEYVAL(IDXFILE *handle, int16_t keynum, void *key);
NOLDB3_API int16_t KRKEYTEST(IDXFILE *handle, const uint8_t *entry,
                             int16_t keynum, const void *key, int32_t rcval,
                             int16_t dbyte);
NOLDB3_API void BLDLKEY(const IDXFILE *handle, uint8_t *out, int16_t keynum,
                        const void *key, int32_t rcval, int16_t dbyte,
                        const void *data, int16_t datalen,
                        const uint8_t *byteorder);
NOLDB3_API int16_t BLDIKEY(const IDXFILE *handle, const uint8_t *entry,
                           int32_t child, uint8_t *out,
                           const uint8_t *byteorder);
NOLDB3_API void CMOVEDATA(const uint8_t *entry, IDXFILE *handle);

/* ------------------------------------------------------------------ */
/* Node cache                                                          */
/* ------------------------------------------------------------------ */

/* One cache buffer, in the library's memory, linked in most-recently-used
 * order. A buffer is identified by owner, file handle and node number.
 * Everything before the image fits one 64-byte line (the library aligns
 * the buffers so), since a lookup and a move in the list touch only that. */
typedef struct KRBCB {
    IDXFILE *bcbowner;     /* handle the image belongs to, NULL free     */
    int16_t bcbfd;         /* that handle's fd, -1 free                  */
    int32_t bcbnode;       /* node held, -1 none                         */
    int16_t bcbdirty;      /* 1: changes not yet on disk                 */
    uint32_t bcbversion;   /* library-internal: changes with the image   */
    struct KRBCB *bcbnext; /* next buffer, NULL ends the list            */
    struct KRBCB *bcbhash; /* library-internal lookup chain              */
    /* library-internal: previous buffer (NULL at the head), so the least
     * recently used one is unlinked in O(1); and the order of last use,
     * greater is more recent, matching the list's order. */
    struct KRBCB *bcbprev;
    uint64_t bcbstamp;
    uint8_t bcbimage[KR_NODELEN]; /* the node, in the library's order    */
} KRBCB;

NOLDB3_API int16_t KRBUFNUM(int16_t count);
/* As KRBUFNUM, for caches of more than 32767 buffers (files beyond 32 MB
 * kept whole in memory). */
NOLDB3_API int16_t KRBUFNUML(int32_t count);
NOLDB3_API int16_t INITBCB(IDXFILE *handle);
NOLDB3_API int16_t ENDBCB(IDXFILE *handle);
NOLDB3_API int16_t NODEREAD(IDXFILE *handle, NODEBUF *buffer, int32_t node);
NOLDB3_API int16_t NODEWRTE(IDXFILE *handle, NODEBUF *buffer, int32_t node);
NOLDB3_API int16_t LOCNODE(IDXFILE *handle, int32_t node);
NOLDB3_API int16_t SCANBUF(IDXFILE *handle, int32_t node);
NOLDB3_API int16_t PUTTOP(KRBCB *buffer);
NOLDB3_API int16_t BCBADD(NODEBUF *node, KRBCB *cachebuf, int32_t number,
                          IDXFILE *handle);
NOLDB3_API int16_t BCBWRITE(IDXFILE *handle, KRBCB *cachebuf);
NOLDB3_API int16_t BFLUSH(IDXFILE *handle);
NOLDB3_API int16_t CLSBCB(IDXFILE *handle);
NOLDB3_API int16_t CLRBCB(IDXFILE *handle);
NOLDB3_API int16_t DISKREAD(IDXFILE *handle, void *buffer, int32_t node);
NOLDB3_API int16_t DISKWRTE(IDXFILE *handle, const void *buffer, int32_t node);
NOLDB3_API int16_t EXTENDFILE(IDXFILE *handle);
NOLDB3_API void *KRALLOCBUF(IDXFILE *handle, int32_t size);
NOLDB3_API int16_t KRDEALLOCBUF(IDXFILE *handle, void *block);

/* ------------------------------------------------------------------ */
/* Cursors                                                             */
/* ------------------------------------------------------------------ */

/* One position per key number, kept by the library from first use to
 * close at a fixed address. */
typedef struct KRCURSOR {
    uint8_t curkey[244];  /* key of the entry at the position           */
    int32_t rcval;        /* its record value, machine order            */
    uint8_t dbyte;        /* its data byte                              */
    int16_t keyidx;       /* index of the entry in its leaf             */
    int32_t ndenum;       /* leaf holding the position, -1 none         */
    int16_t indx;         /* key number of the entry it rests on        */
    uint8_t delflag;      /* 1: the entry at the position was deleted   */
    uint8_t updkeyinfo;   /* 1: position may be stale, find it by key   */
    int32_t curseg;       /* kept for callers                           */
} KRCURSOR;

NOLDB3_API int16_t INITCURS(IDXFILE *handle);
NOLDB3_API int16_t ENDCURS(IDXFILE *handle);
NOLDB3_API KRCURSOR *XLOCKCURADR(IDXFILE *handle, int16_t keynum);
NOLDB3_API void GETCURKEY(IDXFILE *handle, int16_t keynum, void *out);
NOLDB3_API void PUTCURKEY(IDXFILE *handle, int16_t keynum, const void *key);
NOLDB3_API void SETCURKEY(IDXFILE *handle, const uint8_t *entry);
NOLDB3_API int32_t FGETRCVAL(IDXFILE *handle, int16_t keynum);
NOLDB3_API int16_t FGETDBYTE(IDXFILE *handle, int16_t keynum);
NOLDB3_API int16_t FGETKEYNUM(IDXFILE *handle, int16_t keynum);
NOLDB3_API int32_t FGETNDENUM(IDXFILE *handle, int16_t keynum);
NOLDB3_API int16_t FGETINDX(IDXFILE *handle, int16_t keynum);
NOLDB3_API int16_t FGETDELFLAG(IDXFILE *handle, int16_t keynum);
NOLDB3_API int16_t FGETUPDKEYINFO(IDXFILE *handle, int16_t keynum);
NOLDB3_API int32_t GETCURSEG(IDXFILE *handle, int16_t keynum);
NOLDB3_API void FPUTRCVAL(IDXFILE *handle, int16_t keynum, int32_t value);
NOLDB3_API void FPUTDBYTE(IDXFILE *handle, int16_t keynum, int16_t value);
NOLDB3_API void FPUTKEYNUM(IDXFILE *handle, int16_t keynum, int16_t value);
NOLDB3_API void FPUTNDENUM(IDXFILE *handle, int16_t keynum, int32_t value);
NOLDB3_API void FPUTINDX(IDXFILE *handle, int16_t keynum, int16_t value);
NOLDB3_API void FPUTDELFLAG(IDXFILE *handle, int16_t keynum, int16_t value);
NOLDB3_API void FPUTUPDKEYINFO(IDXFILE *handle, int16_t keynum, int16_t value);
NOLDB3_API void FPUTCURSEG(IDXFILE *handle, int16_t keynum, int32_t value);
NOLDB3_API int16_t KRADJUST(IDXFILE *handle, int16_t mode);
NOLDB3_API int16_t SPLITADJ(IDXFILE *handle, int32_t oldnode, int32_t newnode,
                            int16_t kept);

/* ------------------------------------------------------------------ */
/* Lock bytes and share bytes                                          */
/* ------------------------------------------------------------------ */

NOLDB3_API int16_t LOCKBYTE(IDXFILE *handle, int32_t offset);
NOLDB3_API int16_t TLOCKBYTE(IDXFILE *handle, int32_t offset);
NOLDB3_API int16_t UNLOCKBYTE(IDXFILE *handle, int32_t offset);
NOLDB3_API int16_t TSTLOCKBYTE(IDXFILE *handle, int32_t offset);
NOLDB3_API int16_t TESTBYTE(IDXFILE *handle, int32_t offset);
NOLDB3_API int16_t SETSHRBYTE(IDXFILE *handle);
NOLDB3_API int16_t CLRSHRBYTE(IDXFILE *handle, int16_t slot);
NOLDB3_API int16_t TESTSHRBYTE(IDXFILE *handle, int16_t slot);
NOLDB3_API int16_t ISNETFH(IDXFILE *handle);
NOLDB3_API int16_t MTSTOS(void);

/* ------------------------------------------------------------------ */
/* Access brackets                                                     */
/* ------------------------------------------------------------------ */

NOLDB3_API int16_t STRTOPEN(IDXFILE *handle);
NOLDB3_API int16_t ENDOPEN(IDXFILE *handle);
NOLDB3_API int16_t STRTREAD(IDXFILE *handle);
NOLDB3_API int16_t ENDREAD(IDXFILE *handle);
NOLDB3_API int16_t STRTWRIT(IDXFILE *handle);
NOLDB3_API int16_t ENDWRIT(IDXFILE *handle);
NOLDB3_API int16_t LOWLOCK(IDXFILE *handle);
NOLDB3_API int16_t LOWUNLOCK(IDXFILE *handle);
NOLDB3_API int16_t STRTBUFS(IDXFILE *handle);
NOLDB3_API int16_t FGOODBUFS(IDXFILE *handle);
NOLDB3_API int16_t SETHDRINFO(IDXFILE *handle);
NOLDB3_API int16_t MUFLUSH(IDXFILE *handle);
NOLDB3_API int16_t MHDRUPDTE(IDXFILE *handle);
NOLDB3_API int16_t UPDDISK(IDXFILE *handle);
NOLDB3_API int16_t WRTUPD(IDXFILE *handle, int16_t value);
NOLDB3_API int16_t READUPD(IDXFILE *handle);
NOLDB3_API int16_t READWRT(IDXFILE *handle);

/* ------------------------------------------------------------------ */
/* Create, open and close                                              */
/* ------------------------------------------------------------------ */

/* mode: 'E' exclusive or 'S' shared; access: 1 read only, 2 read-write;
 * byteorder: 1 low byte first, 2 high byte first, 3 the machine's. */
NOLDB3_API int16_t BCREATE(IDXFILE *handle, const char *name, char mode,
                           int16_t byteorder, const KEYDESC *list);
NOLDB3_API int16_t CCREATE(IDXFILE *handle, const char *name);
NOLDB3_API int16_t BOPEN(IDXFILE *handle, const char *name, char mode,
                         int16_t access, const KEYDESC *list);
NOLDB3_API int16_t _BOPEN(IDXFILE *handle, const char *name, char mode,
                          int16_t access);
NOLDB3_API int16_t COPEN(IDXFILE *handle, const char *name);
NOLDB3_API int16_t MCLOSE(IDXFILE *handle);
NOLDB3_API int16_t CRTNWRT(NODEBUF *buffer);

/* ------------------------------------------------------------------ */
/* Tree search                                                         */
/* ------------------------------------------------------------------ */

/* Search status: 0 exact entry, 1 same key with a greater record value or
 * piece, 2 greater key (or higher key number), -1 nothing at or after the
 * target, -30 the search failed. */
NOLDB3_API uint8_t *TREESRCH(IDXFILE *handle, int16_t keynum, const void *key,
                             int32_t rcval, int16_t dbyte);
NOLDB3_API int32_t SCANIPTR(NODEBUF *node, int16_t keynum, const void *key,
                            int32_t rcval, int16_t dbyte, IDXFILE *handle);
NOLDB3_API uint8_t *SCANLNDE(NODEBUF *node, int16_t keynum, const void *key,
                             int32_t rcval, int16_t dbyte, int16_t *index,
                             IDXFILE *handle);
NOLDB3_API int16_t FINDKEY(IDXFILE *handle);
NOLDB3_API int16_t SETPARM(IDXFILE *handle, uint8_t *entry);
NOLDB3_API void SETNULL(IDXFILE *handle);
NOLDB3_API int16_t KRCURKEY(IDXFILE *handle);

/* ------------------------------------------------------------------ */
/* Sequential navigation                                               */
/* ------------------------------------------------------------------ */

NOLDB3_API uint8_t *NEXT(IDXFILE *handle, int16_t keynum);
NOLDB3_API uint8_t *PREV(IDXFILE *handle, int16_t keynum);
NOLDB3_API uint8_t *GETNXTKEY(IDXFILE *handle, int16_t keynum);
NOLDB3_API uint8_t *GETPREV(IDXFILE *handle, int16_t keynum);
NOLDB3_API int16_t NEXTKEY(IDXFILE *handle);
NOLDB3_API int16_t PREVKEY(IDXFILE *handle);
NOLDB3_API int16_t KRGETDATA(IDXFILE *handle, void *buffer, int16_t size);

/* ------------------------------------------------------------------ */
/* Insertion and node splitting                                        */
/* ------------------------------------------------------------------ */

/* Add modes. */
#define KR_ADD_CHANGE 1   /* replace an existing item, else -1           */
#define KR_ADD_SAVE 2     /* replace an existing item, else add          */
#define KR_ADD_UNIQUE 3   /* add (the caller tested uniqueness)          */
#define KR_ADD_DUP 4      /* add unless an equal item exists             */
#define KR_ADD_CHGCUR 5   /* as KR_ADD_CHANGE, keeping the record lock   */

NOLDB3_API int16_t __CADD(IDXFILE *handle, int16_t keynum, const void *key,
                          int32_t rcval, const void *data, int16_t datalen,
                          int16_t mode);
NOLDB3_API int16_t ___CADD(IDXFILE *handle, int16_t mode);
NOLDB3_API int16_t ADDKEY(IDXFILE *handle, int16_t mode);
NOLDB3_API int16_t INSRTKEY(uint8_t *entry, NODEBUF *node, uint8_t *pos,
                            int32_t nodenum, IDXFILE *handle, int16_t keyidx);
NOLDB3_API int16_t INSRTIKEY(uint8_t *entry, NODEBUF *node, uint8_t *pos,
                             int32_t nodenum, IDXFILE *handle, int16_t upper);
NOLDB3_API void ADDATA(const uint8_t *entry, NODEBUF *node, uint8_t *pos);
NOLDB3_API uint8_t *FINDSPLT(IDXFILE *handle, NODEBUF *node, int16_t *kept);
NOLDB3_API uint8_t *CREATNAB(IDXFILE *handle, NODEBUF *node, NODEBUF *newnode);
NOLDB3_API int32_t GTNWNDE(IDXFILE *handle);
NOLDB3_API int16_t SETHFREE(IDXFILE *handle, NODEBUF *node, int32_t nodenum);
NOLDB3_API void CREATRT(NODEBUF *node);
NOLDB3_API int32_t READUP(IDXFILE *handle, NODEBUF *node);
NOLDB3_API uint8_t *SCANIKEY(IDXFILE *handle, NODEBUF *node, int32_t child);

/* ------------------------------------------------------------------ */
/* Deletion                                                            */
/* ------------------------------------------------------------------ */

NOLDB3_API int16_t __CDLT(IDXFILE *handle);
NOLDB3_API int16_t DELKEY(IDXFILE *handle);
NOLDB3_API int16_t DELCUR(IDXFILE *handle);
NOLDB3_API int16_t KYSDEL(IDXFILE *handle, uint8_t *entry, int32_t nodenum);
NOLDB3_API int16_t DELNDE(uint8_t *entry, IDXFILE *handle, int16_t dbyte);
NOLDB3_API void KDEL(uint8_t *entry, NODEBUF *node);
NOLDB3_API int16_t DELTREE(IDXFILE *handle, int32_t nodenum);
NOLDB3_API int16_t PATCHLEAF(IDXFILE *handle);
NOLDB3_API int16_t DELUPTREE(IDXFILE *handle);
NOLDB3_API int16_t PATCHINODE(IDXFILE *handle);
NOLDB3_API int16_t PROPUPTREE(IDXFILE *handle);
NOLDB3_API uint8_t *SCANDKEY(IDXFILE *handle, NODEBUF *node, int32_t child,
                             int16_t mode);

/* ------------------------------------------------------------------ */
/* File values                                                         */
/* ------------------------------------------------------------------ */

NOLDB3_API int16_t CNEXTREC(IDXFILE *handle);
NOLDB3_API int16_t CSETREC(IDXFILE *handle, int32_t value);
NOLDB3_API int16_t _CSETREC(IDXFILE *handle);
NOLDB3_API int16_t CGETCNT(IDXFILE *handle);
NOLDB3_API int16_t CSETCNT(IDXFILE *handle, int32_t value);
NOLDB3_API int16_t CGETCUST(IDXFILE *handle, void *buffer, int16_t size);
NOLDB3_API int16_t CSETCUST(IDXFILE *handle, const void *data, int16_t length);
NOLDB3_API int16_t CFLUSH(IDXFILE *handle);
NOLDB3_API int16_t CSETFILE(IDXFILE *handle, int16_t mode);
NOLDB3_API int16_t CCHGNDX(IDXFILE *handle, const KEYDESC *list);

/* ------------------------------------------------------------------ */
/* Key calls                                                           */
/* ------------------------------------------------------------------ */

NOLDB3_API int16_t CUNQADD(IDXFILE *handle, int16_t keynum, const void *key,
                           int32_t rcval, const void *data, int16_t datalen);
NOLDB3_API int16_t CDUPADD(IDXFILE *handle, int16_t keynum, const void *key,
                           int32_t rcval, const void *data, int16_t datalen);
NOLDB3_API int16_t CFIND(IDXFILE *handle, int16_t keynum, const void *key,
                         int32_t rcval, void *buffer, int16_t size);
NOLDB3_API int16_t CCHANGE(IDXFILE *handle, int16_t keynum, const void *key,
                           int32_t rcval, const void *data, int16_t datalen);
NOLDB3_API int16_t CSAVE(IDXFILE *handle, int16_t keynum, const void *key,
                         int32_t rcval, const void *data, int16_t datalen);
NOLDB3_API int16_t CDELETE(IDXFILE *handle, int16_t keynum, const void *key,
                           int32_t rcval);
NOLDB3_API int16_t _CUNQADD(IDXFILE *handle);
NOLDB3_API int16_t _CDUPADD(IDXFILE *handle);
NOLDB3_API int16_t _CFIND(IDXFILE *handle);
NOLDB3_API int16_t _CCHANGE(IDXFILE *handle);
NOLDB3_API int16_t _CSAVE(IDXFILE *handle);
NOLDB3_API int16_t _CDELETE(IDXFILE *handle);

/* ------------------------------------------------------------------ */
/* Cursor calls                                                        */
/* ------------------------------------------------------------------ */

NOLDB3_API int16_t CFIRST(IDXFILE *handle, int16_t keynum, void *buffer,
                          int16_t size);
NOLDB3_API int16_t CLAST(IDXFILE *handle, int16_t keynum, void *buffer,
                         int16_t size);
NOLDB3_API int16_t CNEXT(IDXFILE *handle, int16_t keynum, void *buffer,
                         int16_t size);
NOLDB3_API int16_t CPREV(IDXFILE *handle, int16_t keynum, void *buffer,
                         int16_t size);
NOLDB3_API int16_t CGETCUR(IDXFILE *handle, int16_t keynum, void *buffer,
                           int16_t size);
NOLDB3_API int16_t CDELCUR(IDXFILE *handle, int16_t keynum);
NOLDB3_API int16_t CCHGCUR(IDXFILE *handle, int16_t keynum, const void *data,
                           int16_t datalen);
NOLDB3_API int16_t _CFIRST(IDXFILE *handle);
NOLDB3_API int16_t _CLAST(IDXFILE *handle);
NOLDB3_API int16_t _CNEXT(IDXFILE *handle);
NOLDB3_API int16_t _CPREV(IDXFILE *handle);
NOLDB3_API int16_t _CGETCUR(IDXFILE *handle);
NOLDB3_API int16_t _CDELCUR(IDXFILE *handle);
NOLDB3_API int16_t _CCHGCUR(IDXFILE *handle);

/* ------------------------------------------------------------------ */
/* Semaphores and record locks                                         */
/* ------------------------------------------------------------------ */

NOLDB3_API int16_t MSETSEMA(IDXFILE *handle, const void *key, int32_t value,
                            int16_t owner);
NOLDB3_API int16_t MCLRSEMA(IDXFILE *handle, const void *key, int32_t value,
                            int16_t owner);
NOLDB3_API int16_t MTSTSEMA(IDXFILE *handle, const void *key, int32_t value,
                            int16_t owner);
NOLDB3_API int16_t MZAPSEMA(IDXFILE *handle);
NOLDB3_API int16_t MBLDLOCK(IDXFILE *handle, void *buffer, int16_t keynum);
NOLDB3_API int16_t MSETLOCK(IDXFILE *handle, int16_t keynum);
NOLDB3_API int16_t MCLRLOCK(IDXFILE *handle, int16_t keynum);
NOLDB3_API int16_t _MCLRLCK(IDXFILE *handle, int16_t keynum);
NOLDB3_API int16_t MTSTLOCK(IDXFILE *handle, int16_t keynum);

/* ------------------------------------------------------------------ */
/* Data records                                                        */
/* ------------------------------------------------------------------ */

/* Field list entry. A list ends at the first entry whose fl_type is 'E';
 * an entry's position, from 0, is its field number. The list is never
 * stored, so the entry keeps its members' order and meaning, not a byte
 * layout. */
typedef struct FIELDDESC {
    char fl_type;     /* B H I L S X, or E ending the list               */
    char fl_keytype;  /* key type 0..20, 'S', 'E', or 'N' for no key      */
    char fl_dup;      /* 'D' duplicates allowed, 'U' unique, 'N' no key   */
    int16_t fl_len;   /* B: bytes (a read stores the stored length); S:
                         size of the variable with its terminator        */
    uint8_t fl_keynum;/* key number 0..25 of the field's key              */
    void *fl_value;   /* the program's variable                          */
} FIELDDESC;

/* Field lists. */
/* The list signature stored in every image written with the list. */
NOLDB3_API int16_t CHECKDLIST(const FIELDDESC *list);
/* The checksum of an image, over its bytes from the fifth on. */
NOLDB3_API int16_t CHKSUMDATA(const void *image, int16_t length);
/* Check of a list used for writing: 0 or -22 .. -27. */
NOLDB3_API int16_t CHKRWDLIST(IDXFILE *handle, const FIELDDESC *list);
/* Check of a list used for reading or key building: 0, -22, -23, -24, -27. */
NOLDB3_API int16_t CHKRDLIST(IDXFILE *handle, const FIELDDESC *list);
/* 0 for a field type letter B E H I L S X, else -1. */
NOLDB3_API int16_t CHKFTYPE(char type);
/* 0 when the key type byte fits the key number's key type, else -1. */
NOLDB3_API int16_t CHKKTYPE(IDXFILE *handle, int16_t keynum, char keytype);
/* 0 for a duplicate flag D, U or N, else -1. */
NOLDB3_API int16_t CHKDFLAG(char dup);
/* 0 for a field length 0..31232, else -1. */
NOLDB3_API int16_t CHKFLEN(int16_t length);
/* 0 for a field key number 0..25, else -1. */
NOLDB3_API int16_t CHKFINDEX(int16_t keynum);
/* Clears the H, I, L and S variables; the number of entries before E. */
NOLDB3_API int16_t NULLDLIST(const FIELDDESC *list);

/* Record images and field transfer. */
/* Builds an image from the variables: its length, or -1 if over size. */
NOLDB3_API int16_t BUILDDREC(void *buffer, const FIELDDESC *list, uint8_t id,
                             int16_t size);
/* Reads an image into the variables: 0, -20 other list, -21 damaged. */
NOLDB3_API int16_t PUTDREC(const void *image, FIELDDESC *list,
                           IDXFILE *handle, int16_t length);
/* Copies one field item into the entry's variable; the next item. */
NOLDB3_API const uint8_t *FIELDTRANS(const uint8_t *item, FIELDDESC *entry);
/* The item after one field item, nothing copied. */
NOLDB3_API const uint8_t *FLDMOVEUP(const uint8_t *item,
                                    const FIELDDESC *entry);
/* A record number for a new record (reused or new), or -1. */
NOLDB3_API int32_t GETNEXTREC(IDXFILE *handle);
/* Keeps a deleted record number for reuse (when recreuse is 1). */
NOLDB3_API int16_t CPUTREC(IDXFILE *handle, int32_t number);
/* Rewrites a stored record from the variables: 0, -28 or a status. */
NOLDB3_API int16_t CHGDLIST(IDXFILE *handle, const FIELDDESC *list,
                            int32_t number);

/* Segmented keys and key lists. Key buffers hold 242 bytes. */
/* The segmented key of field n's key number, from an image. */
NOLDB3_API int16_t CRTSEGKEY(IDXFILE *handle, const void *image,
                             const FIELDDESC *list, int16_t field, void *key);
/* The segmented key of field n's key number, from the variables. */
NOLDB3_API int16_t BLDSEGKEY(IDXFILE *handle, const FIELDDESC *list,
                             int16_t field, void *key);
/* The key of one field from the variables; field -1: the first field of
 * key number keynum. The search key of KRDFIND. */
NOLDB3_API int16_t DSETKEY(IDXFILE *handle, int16_t keynum,
                           const FIELDDESC *list, int16_t field, void *key);
/* Adds the key of every keyed field of an image; the first failure. */
NOLDB3_API int16_t ADDKEYS(IDXFILE *handle, const void *image, int32_t recno,
                           const FIELDDESC *list);
/* Deletes the keys of an image's keyed fields; missing ones count as
 * deleted. */
NOLDB3_API int16_t DELKEYLIST(IDXFILE *handle, const void *image,
                              int32_t recno, const FIELDDESC *list,
                              int16_t length);
/* Replaces the keys that differ between an image and the variables; on
 * failure the old keys are put back. */
NOLDB3_API int16_t CHGKEYLIST(IDXFILE *handle, const void *old, int32_t recno,
                              const FIELDDESC *list, int16_t length);
/* Puts back the image's keys of fields up to `last` that CHGKEYLIST
 * replaced; the status of the last undo step. */
NOLDB3_API int16_t RVCHKEYLIST(IDXFILE *handle, const void *old,
                               int32_t recno, const FIELDDESC *list,
                               int16_t last);

/* Data files. */
/* Creates and opens a data file with the record image buffer. */
NOLDB3_API int16_t _DBCREATE(IDXFILE *handle, const char *name, void *recbuf,
                             int16_t recbuflen, char mode, int16_t byteorder,
                             const KEYDESC *list);
/* Opens a data file with the record image buffer. */
NOLDB3_API int16_t _DBOPEN(IDXFILE *handle, const char *name, void *recbuf,
                           int16_t recbuflen, char mode, int16_t access,
                           const KEYDESC *list);
/* Closes a data file (both names are one call). */
NOLDB3_API int16_t KRDCLOSE(IDXFILE *handle);
NOLDB3_API int16_t DMCLOSE(IDXFILE *handle);
/* Adds a record from the variables; it becomes the current record. */
NOLDB3_API int16_t DADD(IDXFILE *handle, const FIELDDESC *list);
/* Replaces the current record by the variables. */
NOLDB3_API int16_t DUPDATE(IDXFILE *handle, const FIELDDESC *list);
/* Deletes the current record; afterwards there is none. */
NOLDB3_API int16_t DDELETE(IDXFILE *handle, const FIELDDESC *list);
/* Reads the current record into the variables. */
NOLDB3_API int16_t KRDREAD(IDXFILE *handle, FIELDDESC *list);
/* Finds a record by key and makes it current. mode: 1 equal, 2 greater,
 * 3 greater or equal, 4 less, 5 less or equal. 0 found, 2 a greater key,
 * 3 a smaller key, or a failure. */
NOLDB3_API int16_t KRDFIND(IDXFILE *handle, int16_t keynum, const void *key,
                           char keytype, int16_t mode);
/* Steps through a key number: 1 next, 2 previous, 3 first, 4 last. */
NOLDB3_API int16_t DSEQ(IDXFILE *handle, int16_t keynum, int16_t mode);
/* Sets recid from the current record's image. */
NOLDB3_API int16_t DGETID(IDXFILE *handle);
/* The record count, left in reqrcval. */
NOLDB3_API int16_t DGETCNT(IDXFILE *handle);
/* Locks the current record against other programs. */
NOLDB3_API int16_t MSETREC(IDXFILE *handle);
/* Releases the record lock. */
NOLDB3_API int16_t MCLRREC(IDXFILE *handle);
/* Tests the current record's lock: -105 ours, -104 another's, -106 none. */
NOLDB3_API int16_t MTSTREC(IDXFILE *handle);

/* Database calls                                                      */
/* ------------------------------------------------------------------ */

/* Every call that takes a database handle returns 1 (true) or 0 (false),
 * or a value, and leaves its status (0 or a negative code) in dbstatus. */

/* A context block: allocated by DBINIT, freed by DBDONE. The application
 * only holds a pointer to it; several databases may share one, and then
 * share its transaction. */
typedef struct DBCONTEXT DBCONTEXT;

/* Database flags (dbflags); other bits are kept and ignored. */
#define DBF_EXCL    0x02  /* open the file exclusively, else shared        */
#define DBF_NOTTS   0x04  /* no network transactions (DBOPEN sets it too)  */
#define DBF_LOCKCHK 0x20  /* refuse a local file whose byte locks fail     */
#define DBF_RETRY   0x40  /* retry busy files for 15 seconds               */

/* A database handle, allocated and owned by the caller; DBCREATE and
 * DBOPEN clear all of it first. */
typedef struct DBHANDLE {
    IDXFILE dbfile;           /* the open database file                   */
    uint8_t dbreserved[39];   /* never read or written by the library     */
    int16_t dbflags;          /* DBF_* given to DBCREATE or DBOPEN        */
    DBCONTEXT *dbctx;         /* the context block of the database        */
    int16_t dbstatus;         /* status of the last database call         */
} DBHANDLE;

/* A version block: only the three words below are read. */
typedef struct DBVERSION {
    uint8_t vb_unused0[4];
    uint16_t vb_major;        /* byte 4                                   */
    uint16_t vb_minor;        /* byte 6                                   */
    uint8_t vb_unused1[2];
    uint16_t vb_build;        /* byte 10                                  */
} DBVERSION;

#if defined(__cplusplus)
static_assert(offsetof(DBVERSION, vb_major) == 4, "vb_major at byte 4");
static_assert(offsetof(DBVERSION, vb_minor) == 6, "vb_minor at byte 6");
static_assert(offsetof(DBVERSION, vb_build) == 10, "vb_build at byte 10");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(offsetof(DBVERSION, vb_major) == 4, "vb_major at byte 4");
_Static_assert(offsetof(DBVERSION, vb_minor) == 6, "vb_minor at byte 6");
_Static_assert(offsetof(DBVERSION, vb_build) == 10, "vb_build at byte 10");
#endif

/* Called by NOLDBCHECKVERSION when the library is older than needed; its
 * result is the check's result. */
typedef int16_t (*DBVERSIONPROC)(uint16_t instance, const DBVERSION *needed,
                                 const DBVERSION *library);
/* Progress of a rebuild: stage 0 once, 1 per node slot, 2 per key number. */
typedef void (*DBPROGRESSPROC)(int16_t stage, int32_t count);

/* Extended attribute bits of a file on a network server. */
#define NET_TRANSACTIONAL 0x10
#define NET_INDEXED       0x20
#define NET_READAUDIT     0x40
#define NET_WRITEAUDIT    0x80

/* Context blocks, database files and the version. */
/* Allocates a context block into *ctx: 1, or 0 (null pointer, no memory,
 * node cache not sized). */
NOLDB3_API int16_t DBINIT(DBCONTEXT **ctx);
/* Frees *ctx and sets it to null; 1 always. */
NOLDB3_API int16_t DBDONE(DBCONTEXT **ctx);
/* Creates a database file (low byte first) with the 512-byte custom area
 * block, whose bytes 506..511 hold the application identifier, and leaves
 * it open. */
NOLDB3_API int16_t DBCREATE(DBCONTEXT *ctx, DBHANDLE *db, void *recbuf,
                            int16_t recbuflen, const char *name, int16_t flags,
                            const void *custom);
/* Opens a database file; -201 when its application identifier differs
 * from id32 and id16. */
NOLDB3_API int16_t DBOPEN(DBCONTEXT *ctx, DBHANDLE *db, void *recbuf,
                          int16_t recbuflen, const char *name, int16_t flags,
                          int32_t id32, int16_t id16);
/* Closes a database file. */
NOLDB3_API int16_t DBCLOSE(DBHANDLE *db);
/* 0 or negative when the library is at least the needed version;
 * otherwise the callback's result. */
NOLDB3_API int16_t NOLDBCHECKVERSION(const DBVERSION *needed,
                                     DBVERSIONPROC callback);
/* The library's build number, 36. */
NOLDB3_API int16_t DBBUILDNUMBER(void);

/* Record calls. A find, skip or add makes a record current; the read,
 * change, delete, lock and test calls act on it. */
/* Adds a record from the variables (-8 when the file system of the file's
 * directory has fewer than 5 free blocks). */
NOLDB3_API int16_t DBRECORDADD(DBHANDLE *db, const FIELDDESC *list);
/* Replaces the current record (shared files: lock it first). */
NOLDB3_API int16_t DBRECORDUPDATE(DBHANDLE *db, const FIELDDESC *list);
/* Deletes the current record; afterwards there is none. */
NOLDB3_API int16_t DBRECORDDELETE(DBHANDLE *db, const FIELDDESC *list);
/* Reads the current record into the variables. */
NOLDB3_API int16_t DBRECORDREAD(DBHANDLE *db, FIELDDESC *list);
/* Finds a record by a string key. mode: 1 equal, 2 greater, 3 greater or
 * equal, 4 less, 5 less or equal. 1 when dbstatus is 0 or positive (2: a
 * greater key, 3: a smaller one). */
NOLDB3_API int16_t DBRECORDFIND(DBHANDLE *db, int16_t keynum, const void *key,
                                int16_t mode);
/* Steps through a key number: 1 next, 2 previous, 3 first, 4 last. */
NOLDB3_API int16_t DBRECORDSKIP(DBHANDLE *db, int16_t keynum, int16_t mode);
/* Locks the current record, retrying 5 seconds (15 with DBF_RETRY). */
NOLDB3_API int16_t DBRECORDLOCK(DBHANDLE *db);
/* Releases the record lock. */
NOLDB3_API int16_t DBRECORDUNLOCK(DBHANDLE *db);
/* The current record's lock: -105 ours, -104 another program's, -106 none,
 * or a failure. */
NOLDB3_API int16_t DBRECORDTEST(DBHANDLE *db);
/* The number of records, or -1. */
NOLDB3_API int32_t DBRECORDCOUNT(DBHANDLE *db);
/* Takes the named semaphore `value` for this program. */
NOLDB3_API int16_t DBSEMAPHORELOCK(DBHANDLE *db, int32_t value);
/* Gives the semaphore back. */
NOLDB3_API int16_t DBSEMAPHOREUNLOCK(DBHANDLE *db, int32_t value);
/* The semaphore: -105 ours, -104 another live program's, -106 free. */
NOLDB3_API int16_t DBSEMAPHORETEST(DBHANDLE *db, int32_t value);
/* The current record number, -1 none. */
NOLDB3_API int32_t DBRECORDGET(DBHANDLE *db);
/* Makes record `number` current; returns it. */
NOLDB3_API int32_t DBRECORDSET(DBHANDLE *db, int32_t number);
/* A number never handed out before (also never a record number), or -1. */
NOLDB3_API int32_t DBUNIQUEIDGET(DBHANDLE *db);

/* Transactions and network services. */
/* Begins a transaction; nested ones only count. */
NOLDB3_API void DBTRANSACTIONBEGIN(DBHANDLE *db);
/* Ends one; ok 0 dooms the outermost one, which then aborts. */
NOLDB3_API void DBTRANSACTIONEND(DBHANDLE *db, int16_t ok);
/* Sets a server file's attributes a database needs; -1 when the file does
 * not exist, else the network's completion code (0 done). */
NOLDB3_API int16_t NOVELLSETATTRIBUTES(const char *name, int16_t shareable,
                                       int16_t transactional, int16_t indexed,
                                       int16_t audited);

#ifdef __cplusplus
}
#endif

#endif /* NOLDB3_H */
