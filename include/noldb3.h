/*
 * noldb3.h - the exported interface of the NOLDB3 record and index library.
 *
 * Usable from C and C++. Every routine returns a 16-bit status (0 success,
 * a negative code on failure) unless its comment says otherwise; the
 * codes are the KR_ values below. 16-bit and 32-bit quantities keep their
 * widths in every argument and result.
 *
 * The calls come in families, each under its own heading: the handle and
 * file layer, the header, nodes and keys, the node cache, cursors, lock
 * bytes, access brackets, create/open/close, the tree engine (search,
 * navigation, insertion, deletion), and the index calls applications use
 * (file values, key calls, cursor calls, semaphores and record locks).
 * The index calls come in a plain form taking arguments and an inner form
 * (_CFIND ...) working from the handle's request fields.
 *
 * Calls may come from several threads: the library serialises them with
 * one library-wide lock, so each call runs alone and sees the library-wide
 * state as the call before it left it.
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
#define KR_INTERRUPTED    (-40)   /* open: a write was cut off (see CSETJRNL)   */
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
/* The marker words of block 0. 1010, the write-in-progress word: 13245
 * from the first commit of a journal period to its checkpoint (the
 * journal's salt then follows at 1012..1015 and, in a shared file, where
 * the journal ends at 1016..1019), or, with the journal off,
 * during a mode-4 write bracket; an open finding it set and no journal of
 * this file to lay refuses the file with -40. 1020, the disk-update word:
 * 13245 while a commit by close and reopen runs (older systems), 0x4A41
 * while a shared program writes a journaled commit into the file; a
 * program taking the update lock and finding that lays the journal first. */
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

/* Sets the handle's state letter ('O' open, 'C' closed) and writes the
 * eight validity markers. 0. */
NOLDB3_API int16_t SETPSP(IDXFILE *handle, char state);
/* The handle's state: 'O' open, 'C' closed, 'I' not a valid handle. */
NOLDB3_API int16_t CHECKPSP(const IDXFILE *handle);
/* The library's copyright notice; static text, never NULL. */
NOLDB3_API const char *KEFACOPYRIGHT(void);
/* Hook run before the node cache is first set up. 0. */
NOLDB3_API int16_t INITKORBAL(IDXFILE *handle);

/* Creates (or truncates) the named file for exclusive use; the system
 * file handle, also stored in fd, or -1. */
NOLDB3_API int16_t MEXLCREATE(IDXFILE *handle, const char *name);
/* Opens the named file exclusively; access 1 read only, 2 read-write.
 * The file handle (also in fd), or -1. */
NOLDB3_API int16_t MEXLOPEN(IDXFILE *handle, const char *name, int16_t access);
/* Opens the named file shared with other programs; as MEXLOPEN. */
NOLDB3_API int16_t MSHROPEN(IDXFILE *handle, const char *name, int16_t access);
/* Closes the handle's file. 0, or -1 when the system refused. */
NOLDB3_API int16_t MEXLCLOSE(IDXFILE *handle);
/* Closes the handle's shared file. 0, or -1. */
NOLDB3_API int16_t MSHRCLOSE(IDXFILE *handle);
/* Removes the named file. 0, or -1. */
NOLDB3_API int16_t KRUNLINK(const char *name);
/* Seeks the handle's file to base + number * size (base + number when
 * size is 0). 0, or -7 when another position was reached. */
NOLDB3_API int16_t FILESEEK(IDXFILE *handle, int32_t number, int16_t size,
                            int32_t base);
/* Reads count bytes at the current position. 0, or -9 for fewer. */
NOLDB3_API int16_t KRREAD(IDXFILE *handle, void *buffer, uint16_t count);
/* Writes count bytes at the current position. 0, -8 for a short write
 * (disk full), -4 when the system refused. */
NOLDB3_API int16_t KRWRITE(IDXFILE *handle, const void *buffer,
                           uint16_t count);
/* Makes the system write its buffers to disk. 0. */
NOLDB3_API int16_t OSBFLUSH(IDXFILE *handle);

/* ------------------------------------------------------------------ */
/* Header and byte order                                               */
/* ------------------------------------------------------------------ */

/* A 16-bit value from the file's order (marker) to the machine's. */
NOLDB3_API int16_t INTELTOS(int16_t value, const uint8_t *marker);
/* A 16-bit value from the machine's order to the file's (marker). */
NOLDB3_API int16_t STOINTEL(int16_t value, const uint8_t *marker);
/* A 32-bit value from the file's order (marker) to the machine's. */
NOLDB3_API int32_t FINTELTOL(int32_t value, const uint8_t *marker);
/* A 32-bit value from the machine's order to the file's (marker). */
NOLDB3_API int32_t LTOINTEL(int32_t value, const uint8_t *marker);
/* Converts the numbers of a header image in place to the machine's order. */
NOLDB3_API void HDRTONATIVE(IDXHEADER *header, const uint8_t *marker);
/* Converts the numbers of a header image in place to the file's order. */
NOLDB3_API void HDRTOINTEL(IDXHEADER *header, const uint8_t *marker);
/* Fills a header image with the values of a new file; the byte-order
 * marker is left as the caller set it. */
NOLDB3_API void CRTNWHDR(IDXHEADER *header);
/* 0 when the header's eight signature words are right, else -5. */
NOLDB3_API int16_t CHKHDR(const IDXHEADER *header);
/* Reads and checks the header of the handle's file, in the machine's
 * order. 0, -5 (not an index file), or the seek/read status. */
NOLDB3_API int16_t HDRREAD(IDXFILE *handle, IDXHEADER *header);
/* Writes a header image (machine order) as the header of the file. 0 or
 * the seek/write status. */
NOLDB3_API int16_t HDRWRTE(IDXFILE *handle, IDXHEADER *header);
/* Copies a header image into the handle's header fields. */
NOLDB3_API void SETFILE(IDXFILE *handle, const IDXHEADER *header);
/* Builds a header image from the handle's header fields. */
NOLDB3_API void SETHDR(const IDXFILE *handle, IDXHEADER *header);
/* Writes the handle's header fields with a new update counter; clears
 * hdrdirty. 0 or the write status. */
NOLDB3_API int16_t HDRUPDTE(IDXFILE *handle);
/* The file's update counter as stored; 0 when it cannot be read. */
NOLDB3_API int32_t UPDREAD(IDXFILE *handle);

/* ------------------------------------------------------------------ */
/* Node layout                                                         */
/* ------------------------------------------------------------------ */

/* Converts a node image's header numbers to the machine's order. */
NOLDB3_API void NODETONATIVE(NODEIMAGE *node, const uint8_t *byteorder);
/* Converts a node image's header numbers to the file's order. */
NOLDB3_API void NODETOINTEL(NODEIMAGE *node, const uint8_t *byteorder);
/* The byte after an entry's key: its data (leaf) or child number
 * (interior); the entry itself when it is absent. */
NOLDB3_API uint8_t *GTDATAPTR(const IDXFILE *handle, uint8_t *entry);
/* The child number of an interior entry, machine order; -1 for none. */
NOLDB3_API int32_t GTNPTR(const IDXFILE *handle, const uint8_t *entry);
/* Entry number index of a node in a node buffer; NULL for -1, for
 * nentries and for an index whose walk leaves the buffer. */
NOLDB3_API uint8_t *KRGETKEY(NODEIMAGE *node, int16_t index);
/* Data bytes of a leaf entry, its key measured by reqkeynum's type;
 * negative when the entry is damaged. */
NOLDB3_API int16_t GOODATA(const IDXFILE *handle, const uint8_t *entry);

/* ------------------------------------------------------------------ */
/* Keys                                                                */
/* ------------------------------------------------------------------ */

/* Length in bytes of a key of the given type (low five bits). */
NOLDB3_API int16_t _KRKEYLEN(uint8_t type, const void *key);
/* Length of a key under the key number's type and segment list. */
NOLDB3_API int16_t KRKEYLEN(const IDXFILE *handle, int16_t keynum,
                            const void *key);
/* Compares two keys of a key number: <0, 0 or >0. */
NOLDB3_API int16_t KRKEYCMP(IDXFILE *handle, int16_t keynum, uint8_t type,
                            const void *a, const void *b);
/* Copies a key of a key number (its length by the key type). */
NOLDB3_API void KRKEYCPY(const IDXFILE *handle, int16_t keynum, void *dest,
                         const void *src);
/* Makes a key the smallest value greater than it, in place. */
NOLDB3_API void INCRKEYVAL(IDXFILE *handle, int16_t keynum, uint8_t type,
                           void *key);
/* INCRKEYVAL for the custom key types 16..20. */
NOLDB3_API void CUSTINCRKEYVAL(IDXFILE *handle, int16_t keynum, void *key);
/* Orders an entry against a target (key number, key, record value,
 * piece): <0, 0 or >0; also in lastcmp and lastkeycmp. */
NOLDB3_API int16_t KRKEYTEST(IDXFILE *handle, const uint8_t *entry,
                             int16_t keynum, const void *key, int32_t rcval,
                             int16_t dbyte);
/* Builds a leaf entry from key, record value, data byte and data. */
NOLDB3_API void BLDLKEY(const IDXFILE *handle, uint8_t *out, int16_t keynum,
                        const void *key, int32_t rcval, int16_t dbyte,
                        const void *data, int16_t datalen,
                        const uint8_t *byteorder);
/* Builds an interior entry from an entry's key and a child number; its
 * length. */
NOLDB3_API int16_t BLDIKEY(const IDXFILE *handle, const uint8_t *entry,
                           int32_t child, uint8_t *out,
                           const uint8_t *byteorder);
/* Makes a leaf entry the handle's current entry (curkeybuf, reqrcval,
 * reqdbyte, reqdata, reqdatalen). */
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
    struct KRBCB *bcbnext; /* next buffer, NULL ends the list            */
    struct KRBCB *bcbhash; /* library-internal lookup chain              */
    /* library-internal: previous buffer (NULL at the head); and the order
     * of last use, greater is more recent, matching the list's order. The
     * library keeps the list's links in a table of its own and writes
     * bcbnext and bcbprev from it when it hands the list out. */
    struct KRBCB *bcbprev;
    uint64_t bcbstamp;
    uint8_t bcbimage[KR_NODELEN]; /* the node, in the library's order    */
} KRBCB;

/* Sets the number of cache buffers (while no file uses the cache) and
 * sets the cache up again. 0, -2, -1 (buffers in use) or -34. */
NOLDB3_API int16_t KRBUFNUM(int16_t count);
/* As KRBUFNUM, for caches of more than 32767 buffers (files beyond 32 MB
 * kept whole in memory). */
NOLDB3_API int16_t KRBUFNUML(int32_t count);
/* Sets the node cache up once; create and open call it. 0 or -34. */
NOLDB3_API int16_t INITBCB(IDXFILE *handle);
/* Gives the cache memory back. 0, or -1 while a file still has buffers. */
NOLDB3_API int16_t ENDBCB(IDXFILE *handle);
/* Node n into a node buffer, in the machine's order, through the cache.
 * 0, -30 (no such node) or the read status. */
NOLDB3_API int16_t NODEREAD(IDXFILE *handle, NODEBUF *buffer, int32_t node);
/* Stores a node buffer's image as node n; written back as the file's
 * write-back mode says. 0, -30, or the write status. */
NOLDB3_API int16_t NODEWRTE(IDXFILE *handle, NODEBUF *buffer, int32_t node);
/* Looks node n up and moves the buffer found (or the least recently used
 * one) to the head. 1 found, 0 not. */
NOLDB3_API int16_t LOCNODE(IDXFILE *handle, int32_t node);
/* Looks node n up without moving anything. 1 found, 0 not. */
NOLDB3_API int16_t SCANBUF(IDXFILE *handle, int32_t node);
/* Moves a cache buffer to the head of the list. 0, or -2. */
NOLDB3_API int16_t PUTTOP(KRBCB *buffer);
/* Puts a node image into a buffer of the cache as node number and applies
 * the write-back mode. 0 or the write status. */
NOLDB3_API int16_t BCBADD(NODEBUF *node, KRBCB *cachebuf, int32_t number,
                          IDXFILE *handle);
/* Writes a cache buffer to its owner's file and marks it clean. 0 or the
 * write status. */
NOLDB3_API int16_t BCBWRITE(IDXFILE *handle, KRBCB *cachebuf);
/* Writes every dirty buffer of the handle, then the system's buffers.
 * 0 or the write status. */
NOLDB3_API int16_t BFLUSH(IDXFILE *handle);
/* As BFLUSH, and frees the handle's buffers (close). */
NOLDB3_API int16_t CLSBCB(IDXFILE *handle);
/* Frees the handle's buffers without writing them. 0. */
NOLDB3_API int16_t CLRBCB(IDXFILE *handle);
/* Reads node n raw (file order) from the file. 0, -7 or -9. */
NOLDB3_API int16_t DISKREAD(IDXFILE *handle, void *buffer, int32_t node);
/* Writes node n raw (file order) to the file. 0, -7, -8 or -4. */
NOLDB3_API int16_t DISKWRTE(IDXFILE *handle, const void *buffer, int32_t node);
/* Keeps a spare node slot for every level and a new root at the end of
 * the file; commits a grown file in modes 1..3. 0, -8 or the write status. */
NOLDB3_API int16_t EXTENDFILE(IDXFILE *handle);
/* Library memory of size bytes; NULL (pendstatus -34) when none is left. */
NOLDB3_API void *KRALLOCBUF(IDXFILE *handle, int32_t size);
/* Gives KRALLOCBUF memory back. 0, or -1 for a block not from there. */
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

/* Forgets the handle's cursor records (open and create). 0. */
NOLDB3_API int16_t INITCURS(IDXFILE *handle);
/* Frees the handle's cursor records (close). 0. */
NOLDB3_API int16_t ENDCURS(IDXFILE *handle);
/* The cursor record of a key number 1..31, created on first use; NULL
 * for other key numbers or without memory. */
NOLDB3_API KRCURSOR *XLOCKCURADR(IDXFILE *handle, int16_t keynum);
/* Copies the key saved at a key number's position. */
NOLDB3_API void GETCURKEY(IDXFILE *handle, int16_t keynum, void *out);
/* Saves a key as a key number's position; NULL saves the empty key. */
NOLDB3_API void PUTCURKEY(IDXFILE *handle, int16_t keynum, const void *key);
/* Saves a leaf entry (key, record value, data byte) as reqkeynum's
 * position. */
NOLDB3_API void SETCURKEY(IDXFILE *handle, const uint8_t *entry);
/* The record value saved at the position; 0 without a record. */
NOLDB3_API int32_t FGETRCVAL(IDXFILE *handle, int16_t keynum);
/* The data byte saved at the position; 0 without a record. */
NOLDB3_API int16_t FGETDBYTE(IDXFILE *handle, int16_t keynum);
/* The entry's index in its leaf; 0 without a record. */
NOLDB3_API int16_t FGETKEYNUM(IDXFILE *handle, int16_t keynum);
/* The leaf of the position; -1 without one. */
NOLDB3_API int32_t FGETNDENUM(IDXFILE *handle, int16_t keynum);
/* The key number of the entry the position rests on; -1 without a record. */
NOLDB3_API int16_t FGETINDX(IDXFILE *handle, int16_t keynum);
/* 1 when the entry at the position was deleted through this handle. */
NOLDB3_API int16_t FGETDELFLAG(IDXFILE *handle, int16_t keynum);
/* 1 when the position may be stale (another program changed the file). */
NOLDB3_API int16_t FGETUPDKEYINFO(IDXFILE *handle, int16_t keynum);
/* The value kept for callers at the position; 0 without a record. */
NOLDB3_API int32_t GETCURSEG(IDXFILE *handle, int16_t keynum);
/* Setters of the cursor record fields; nothing without a record. */
NOLDB3_API void FPUTRCVAL(IDXFILE *handle, int16_t keynum, int32_t value);
NOLDB3_API void FPUTDBYTE(IDXFILE *handle, int16_t keynum, int16_t value);
NOLDB3_API void FPUTKEYNUM(IDXFILE *handle, int16_t keynum, int16_t value);
NOLDB3_API void FPUTNDENUM(IDXFILE *handle, int16_t keynum, int32_t value);
NOLDB3_API void FPUTINDX(IDXFILE *handle, int16_t keynum, int16_t value);
NOLDB3_API void FPUTDELFLAG(IDXFILE *handle, int16_t keynum, int16_t value);
NOLDB3_API void FPUTUPDKEYINFO(IDXFILE *handle, int16_t keynum, int16_t value);
NOLDB3_API void FPUTCURSEG(IDXFILE *handle, int16_t keynum, int32_t value);
/* Moves the handle's other positions in reqkeynum's leaf after it
 * inserted (mode 1) or removed (other modes) the entry there. 0. */
NOLDB3_API int16_t KRADJUST(IDXFILE *handle, int16_t mode);
/* Moves the positions at or past kept in oldnode into newnode after a
 * leaf split. 0. */
NOLDB3_API int16_t SPLITADJ(IDXFILE *handle, int32_t oldnode, int32_t newnode,
                            int16_t kept);

/* ------------------------------------------------------------------ */
/* Lock bytes and share bytes                                          */
/* ------------------------------------------------------------------ */

/* Locks one byte of the file, waiting up to 10 seconds. 0, -1 (not
 * obtained) or -7. */
NOLDB3_API int16_t LOCKBYTE(IDXFILE *handle, int32_t offset);
/* One attempt at LOCKBYTE. 0 locked, -1 not. */
NOLDB3_API int16_t TLOCKBYTE(IDXFILE *handle, int32_t offset);
/* Unlocks a byte this handle locked. 0, or -1. */
NOLDB3_API int16_t UNLOCKBYTE(IDXFILE *handle, int32_t offset);
/* 0 when nobody holds the byte, -1 when anyone does (this handle too). */
NOLDB3_API int16_t TSTLOCKBYTE(IDXFILE *handle, int32_t offset);
/* 'L' when the byte is held, else 'U'. */
NOLDB3_API int16_t TESTBYTE(IDXFILE *handle, int32_t offset);
/* Takes a free share slot (shrslot) and locks its byte. 0, or -1. */
NOLDB3_API int16_t SETSHRBYTE(IDXFILE *handle);
/* Releases a share slot's byte. 0, or -1. */
NOLDB3_API int16_t CLRSHRBYTE(IDXFILE *handle, int16_t slot);
/* 0 when the slot is held by a live opener, -1 when free; -3. */
NOLDB3_API int16_t TESTSHRBYTE(IDXFILE *handle, int16_t slot);
/* Non-zero when the handle's file lies on a network drive. */
NOLDB3_API int16_t ISNETFH(IDXFILE *handle);
/* 0 when the system locks bytes and shares files, -1 when not. */
NOLDB3_API int16_t MTSTOS(void);

/* ------------------------------------------------------------------ */
/* Access brackets                                                     */
/* ------------------------------------------------------------------ */

/* Begins the open bracket (open and create only). 0 or -102. */
NOLDB3_API int16_t STRTOPEN(IDXFILE *handle);
/* Ends it; the deferred status or 0. */
NOLDB3_API int16_t ENDOPEN(IDXFILE *handle);
/* Brackets nest. On a shared file, wrap a batch of calls in one read or
 * write bracket to pay the update lock, the update counter check and
 * (write) the flush and sync once for the whole batch instead of once a
 * call: the calls inside take no lock and sync nothing of their own.
 * Other programs wait for the lock while the bracket is open. */
/* Begins a read bracket: in shared mode the outermost one holds the
 * update lock and drops stale buffers. 0 or -102. */
NOLDB3_API int16_t STRTREAD(IDXFILE *handle);
/* Ends a read bracket; pendstatus or the unlock's status. */
NOLDB3_API int16_t ENDREAD(IDXFILE *handle);
/* Begins a write bracket; in mode 4 the write-in-progress word is set
 * first. 0, -102 or the mark's write status. */
NOLDB3_API int16_t STRTWRIT(IDXFILE *handle);
/* Ends a write bracket: the outermost writes the header and dirty nodes
 * (shared), commits a grown file and releases the lock. 0 or a status. */
NOLDB3_API int16_t ENDWRIT(IDXFILE *handle);
/* Shared mode: takes the update lock byte and validates the cache. 0 or
 * a status. */
NOLDB3_API int16_t LOWLOCK(IDXFILE *handle);
/* Shared mode: releases the update lock byte. 0 or -1. */
NOLDB3_API int16_t LOWUNLOCK(IDXFILE *handle);
/* The validation at lock time: when the update counter changed, drops
 * the handle's buffers and marks its positions stale. 0 or a status. */
NOLDB3_API int16_t STRTBUFS(IDXFILE *handle);
/* The validation of a node access outside any bracket: 0 when the cache
 * is current, -1 when another program changed the file. */
NOLDB3_API int16_t FGOODBUFS(IDXFILE *handle);
/* Shared mode: reads the header into the handle. 0 or a status. */
NOLDB3_API int16_t SETHDRINFO(IDXFILE *handle);
/* Writes the header when changed, then the handle's dirty nodes. */
NOLDB3_API int16_t MUFLUSH(IDXFILE *handle);
/* Hook run after each node write-back. 0. */
NOLDB3_API int16_t MHDRUPDTE(IDXFILE *handle);
/* Commits the file (data and length) to disk. 0 or a status. */
NOLDB3_API int16_t UPDDISK(IDXFILE *handle);
/* Shared mode: writes the disk-update word. 0 or a status. */
NOLDB3_API int16_t WRTUPD(IDXFILE *handle, int16_t value);
/* Shared mode: waits while the disk-update word is set. 0 or a status. */
NOLDB3_API int16_t READUPD(IDXFILE *handle);
/* 0, or -40 when the write-in-progress word is set (a write cut off, or
 * a journal live: the open lays a journal of the file before it asks). */
NOLDB3_API int16_t READWRT(IDXFILE *handle);

/* ------------------------------------------------------------------ */
/* Create, open and close                                              */
/* ------------------------------------------------------------------ */

/* mode: 'E' exclusive or 'S' shared; access: 1 read only, 2 read-write;
 * byteorder: 1 low byte first, 2 high byte first, 3 the machine's. */
NOLDB3_API int16_t BCREATE(IDXFILE *handle, const char *name, char mode,
                           int16_t byteorder, const KEYDESC *list);
/* BCREATE exclusive, low byte first, no key descriptions. */
NOLDB3_API int16_t CCREATE(IDXFILE *handle, const char *name);
/* Opens an index file and installs the key descriptions. 0, -1 (no
 * file), -5 damaged header, -40, -101, -35 or -37. */
NOLDB3_API int16_t BOPEN(IDXFILE *handle, const char *name, char mode,
                         int16_t access, const KEYDESC *list);
/* The open sequence without key descriptions. */
NOLDB3_API int16_t _BOPEN(IDXFILE *handle, const char *name, char mode,
                          int16_t access);
/* BOPEN exclusive and read-write, no key descriptions. */
NOLDB3_API int16_t COPEN(IDXFILE *handle, const char *name);
/* Writes the header and dirty nodes, closes the file and frees the
 * cursors. 0, -3, -4, -102 or -1. */
NOLDB3_API int16_t MCLOSE(IDXFILE *handle);
/* Makes a node buffer an empty root leaf. 0. */
NOLDB3_API int16_t CRTNWRT(NODEBUF *buffer);

/* ------------------------------------------------------------------ */
/* Tree search                                                         */
/* ------------------------------------------------------------------ */

/* Search status: 0 exact entry, 1 same key with a greater record value or
 * piece, 2 greater key (or higher key number), -1 nothing at or after the
 * target, -30 the search failed. */
NOLDB3_API uint8_t *TREESRCH(IDXFILE *handle, int16_t keynum, const void *key,
                             int32_t rcval, int16_t dbyte);
/* The child of an interior node that holds the target; -1 on damage. */
NOLDB3_API int32_t SCANIPTR(NODEBUF *node, int16_t keynum, const void *key,
                            int32_t rcval, int16_t dbyte, IDXFILE *handle);
/* The first entry of a leaf not less than the target and its index in
 * *index; NULL on damage. */
NOLDB3_API uint8_t *SCANLNDE(NODEBUF *node, int16_t keynum, const void *key,
                             int32_t rcval, int16_t dbyte, int16_t *index,
                             IDXFILE *handle);
/* Searches for the request and makes the entry found current; a search
 * status (above) or -30. */
NOLDB3_API int16_t FINDKEY(IDXFILE *handle);
/* Makes an entry (NULL: none) current and gives its search status. */
NOLDB3_API int16_t SETPARM(IDXFILE *handle, uint8_t *entry);
/* Empties the handle's current entry. */
NOLDB3_API void SETNULL(IDXFILE *handle);
/* Makes the entry at reqkeynum's position current again. 0, -1, -30 or
 * a read status. */
NOLDB3_API int16_t KRCURKEY(IDXFILE *handle);

/* ------------------------------------------------------------------ */
/* Sequential navigation                                               */
/* ------------------------------------------------------------------ */

/* The first entry of the next leaf to the right that has entries; NULL
 * at the end or on failure. */
NOLDB3_API uint8_t *NEXT(IDXFILE *handle, int16_t keynum);
/* The last entry of the nearest leaf to the left that has entries. */
NOLDB3_API uint8_t *PREV(IDXFILE *handle, int16_t keynum);
/* The entry after the position (the search buffer holds its leaf). */
NOLDB3_API uint8_t *GETNXTKEY(IDXFILE *handle, int16_t keynum);
/* The entry before the position. */
NOLDB3_API uint8_t *GETPREV(IDXFILE *handle, int16_t keynum);
/* Steps reqkeynum's position one entry on and makes it current. 0, -1
 * at the end, or a failure. */
NOLDB3_API int16_t NEXTKEY(IDXFILE *handle);
/* Steps it one entry back. 0, -1 at the start, or a failure. */
NOLDB3_API int16_t PREVKEY(IDXFILE *handle);
/* Copies the current item's data, all pieces joined, into buffer (at
 * most size). 0, -12 pieces out of order, -102. */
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

/* Adds one item (key, record value, data) by an add mode; the data is
 * cut into pieces. 0, -1 (mode's refusal), -2, -4, -8, -30, -33. */
NOLDB3_API int16_t __CADD(IDXFILE *handle, int16_t keynum, const void *key,
                          int32_t rcval, const void *data, int16_t datalen,
                          int16_t mode);
/* __CADD from the handle's request fields. */
NOLDB3_API int16_t ___CADD(IDXFILE *handle, int16_t mode);
/* Adds one piece (request fields, reqdbyte) by an add mode. */
NOLDB3_API int16_t ADDKEY(IDXFILE *handle, int16_t mode);
/* Inserts a leaf entry at pos of a leaf and splits as needed. 0 or a
 * status. */
NOLDB3_API int16_t INSRTKEY(uint8_t *entry, NODEBUF *node, uint8_t *pos,
                            int32_t nodenum, IDXFILE *handle, int16_t keyidx);
/* The split loop for an entry already placed at pos. */
NOLDB3_API int16_t INSRTIKEY(uint8_t *entry, NODEBUF *node, uint8_t *pos,
                             int32_t nodenum, IDXFILE *handle, int16_t upper);
/* Puts an entry into a node image at pos. */
NOLDB3_API void ADDATA(const uint8_t *entry, NODEBUF *node, uint8_t *pos);
/* Where a full node is cut: the last entry that stays, and the count
 * kept in *kept; NULL for a damaged node. */
NOLDB3_API uint8_t *FINDSPLT(IDXFILE *handle, NODEBUF *node, int16_t *kept);
/* Moves the tail of a node into a new right neighbour; the split entry. */
NOLDB3_API uint8_t *CREATNAB(IDXFILE *handle, NODEBUF *node, NODEBUF *newnode);
/* A node number for a new node (free list, else the end of the tree);
 * -1 on failure. */
NOLDB3_API int32_t GTNWNDE(IDXFILE *handle);
/* Puts a node on the free-node list. 0, -2, or the header write status. */
NOLDB3_API int16_t SETHFREE(IDXFILE *handle, NODEBUF *node, int32_t nodenum);
/* Makes a node buffer empty; leftmost and level stay. */
NOLDB3_API void CREATRT(NODEBUF *node);
/* The parent of a node (from the search path); -1 for none. */
NOLDB3_API int32_t READUP(IDXFILE *handle, NODEBUF *node);
/* Where a separator for the right half of child goes in an interior
 * node. */
NOLDB3_API uint8_t *SCANIKEY(IDXFILE *handle, NODEBUF *node, int32_t child);

/* ------------------------------------------------------------------ */
/* Deletion                                                            */
/* ------------------------------------------------------------------ */

/* Removes the item the request fields name, all its pieces, in a write
 * bracket. 0, -1 not found, -2, -4, -30, -33, -102. */
NOLDB3_API int16_t __CDLT(IDXFILE *handle);
/* Removes the request's item (no bracket). 0, -1, -4 or -30. */
NOLDB3_API int16_t DELKEY(IDXFILE *handle);
/* Removes the item at reqkeynum's position. 0, -1, -4, -30. */
NOLDB3_API int16_t DELCUR(IDXFILE *handle);
/* Removes a run of pieces from entry on, across leaves. 0, 1 when it
 * went on into further leaves, -1 on failure. */
NOLDB3_API int16_t KYSDEL(IDXFILE *handle, uint8_t *entry, int32_t nodenum);
/* Removes the pieces of a run in the leaf in the search buffer. */
NOLDB3_API int16_t DELNDE(uint8_t *entry, IDXFILE *handle, int16_t dbyte);
/* Removes one entry from a node image. */
NOLDB3_API void KDEL(uint8_t *entry, NODEBUF *node);
/* Takes an emptied leaf out of the tree (files of the database layer). */
NOLDB3_API int16_t DELTREE(IDXFILE *handle, int32_t nodenum);
/* Steps of that repair: relink the leaves, repair the levels above, */
NOLDB3_API int16_t PATCHLEAF(IDXFILE *handle);
NOLDB3_API int16_t DELUPTREE(IDXFILE *handle);
NOLDB3_API int16_t PATCHINODE(IDXFILE *handle);
/* and carry a separator up. */
NOLDB3_API int16_t PROPUPTREE(IDXFILE *handle);
/* The entry of an interior node whose child is child; NULL for none. */
NOLDB3_API uint8_t *SCANDKEY(IDXFILE *handle, NODEBUF *node, int32_t child,
                             int16_t mode);

/* ------------------------------------------------------------------ */
/* File values                                                         */
/* ------------------------------------------------------------------ */

/* Issues the next record number into reqrcval and raises the counter. */
NOLDB3_API int16_t CNEXTREC(IDXFILE *handle);
/* Sets the record-number counter to value (through reqrcval). */
NOLDB3_API int16_t CSETREC(IDXFILE *handle, int32_t value);
/* Sets it to reqrcval. */
NOLDB3_API int16_t _CSETREC(IDXFILE *handle);
/* The user counter into reqrcval. */
NOLDB3_API int16_t CGETCNT(IDXFILE *handle);
/* Sets the user counter. */
NOLDB3_API int16_t CSETCNT(IDXFILE *handle, int32_t value);
/* Copies the custom area (at most size bytes; its length in reqdatalen).
 * 0, -28 when truncated. */
NOLDB3_API int16_t CGETCUST(IDXFILE *handle, void *buffer, int16_t size);
/* Sets the custom area to length (0..512) bytes. 0, -2, -33. */
NOLDB3_API int16_t CSETCUST(IDXFILE *handle, const void *data, int16_t length);
/* Writes the header and the dirty nodes, commits a grown file. */
NOLDB3_API int16_t CFLUSH(IDXFILE *handle);
/* Chooses the write-back mode 0..4 (shared files take 1 for 2 and 3).
 * 0, -1 bad mode, -3. */
NOLDB3_API int16_t CSETFILE(IDXFILE *handle, int16_t mode);
/* Turns the handle's journal on (on != 0, the default after an open with
 * write access) or off. The journal, named after the index file with
 * ".jnl" appended, makes each commit reach the file whole: the end of the
 * outermost write bracket in shared mode and in write-back modes 3 and 4,
 * CFLUSH and the close in every mode. Its images are synced there before
 * they go to the index file; every open (and, in shared mode, every
 * bracket that finds a commit cut off) lays a crash's commits onto the
 * file first. While the journal holds commits not yet checkpointed the
 * write-in-progress word (1010) is set, so programs that do not know the
 * journal refuse the file (-40); a checkpoint (at close, and when the
 * journal has grown) clears it. With the journal off the file is written
 * as described for the write-back modes, and -40 again means a mode-4
 * write was cut off. Outside any bracket only. 0, -2 inside a bracket,
 * -3, -4. */
NOLDB3_API int16_t CSETJRNL(IDXFILE *handle, int16_t on);
/* Changes the key types of key numbers without entries and installs the
 * segment lists. 0, -35, -36 (key number in use), -37. */
NOLDB3_API int16_t CCHGNDX(IDXFILE *handle, const KEYDESC *list);

/* ------------------------------------------------------------------ */
/* Key calls                                                           */
/* ------------------------------------------------------------------ */

/* Adds a key unless one with this key exists (any record value). 0, -1
 * exists, -2, -33, -102 or a disk status. */
NOLDB3_API int16_t CUNQADD(IDXFILE *handle, int16_t keynum, const void *key,
                           int32_t rcval, const void *data, int16_t datalen);
/* Adds a key unless an equal item (key and record value) exists. 0, -1. */
NOLDB3_API int16_t CDUPADD(IDXFILE *handle, int16_t keynum, const void *key,
                           int32_t rcval, const void *data, int16_t datalen);
/* Finds the first item at or after (key, record value) and copies its
 * data: 0 exact, 1 same key, 2 greater key, -1 none, or a failure. */
NOLDB3_API int16_t CFIND(IDXFILE *handle, int16_t keynum, const void *key,
                         int32_t rcval, void *buffer, int16_t size);
/* Replaces the data of an existing item. 0, -1 not found, -104 locked. */
NOLDB3_API int16_t CCHANGE(IDXFILE *handle, int16_t keynum, const void *key,
                           int32_t rcval, const void *data, int16_t datalen);
/* Replaces an existing item's data, else adds it. */
NOLDB3_API int16_t CSAVE(IDXFILE *handle, int16_t keynum, const void *key,
                         int32_t rcval, const void *data, int16_t datalen);
/* Removes an item. 0, -1 not found, -104 locked by another program. */
NOLDB3_API int16_t CDELETE(IDXFILE *handle, int16_t keynum, const void *key,
                           int32_t rcval);
/* The inner forms: as above, from the handle's request fields. */
NOLDB3_API int16_t _CUNQADD(IDXFILE *handle);
NOLDB3_API int16_t _CDUPADD(IDXFILE *handle);
NOLDB3_API int16_t _CFIND(IDXFILE *handle);
NOLDB3_API int16_t _CCHANGE(IDXFILE *handle);
NOLDB3_API int16_t _CSAVE(IDXFILE *handle);
NOLDB3_API int16_t _CDELETE(IDXFILE *handle);

/* ------------------------------------------------------------------ */
/* Cursor calls                                                        */
/* ------------------------------------------------------------------ */

/* The first item of a key number. 0, -1 none, or a failure. */
NOLDB3_API int16_t CFIRST(IDXFILE *handle, int16_t keynum, void *buffer,
                          int16_t size);
/* The last item of a key number. 0, -1 none. */
NOLDB3_API int16_t CLAST(IDXFILE *handle, int16_t keynum, void *buffer,
                         int16_t size);
/* The next item after the position. 0, -1 at the end. */
NOLDB3_API int16_t CNEXT(IDXFILE *handle, int16_t keynum, void *buffer,
                         int16_t size);
/* The previous item. 0, -1 at the start. */
NOLDB3_API int16_t CPREV(IDXFILE *handle, int16_t keynum, void *buffer,
                         int16_t size);
/* The item at the position again. 0, -1 none, -16 removed by another
 * program. */
NOLDB3_API int16_t CGETCUR(IDXFILE *handle, int16_t keynum, void *buffer,
                           int16_t size);
/* Removes the item at the position. 0, -1, -107 no record lock. */
NOLDB3_API int16_t CDELCUR(IDXFILE *handle, int16_t keynum);
/* Replaces the data of the item at the position. 0, -1, -107. */
NOLDB3_API int16_t CCHGCUR(IDXFILE *handle, int16_t keynum, const void *data,
                           int16_t datalen);
/* The inner forms: as above, from reqkeynum, reqdata and reqdatalen. */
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

/* Sets the semaphore (key, value) in the name of owner, this handle's
 * share slot. 0, -104 held by another live program, -2, -102. */
NOLDB3_API int16_t MSETSEMA(IDXFILE *handle, const void *key, int32_t value,
                            int16_t owner);
/* Clears it. 0, -104 held by another, the search status when absent. */
NOLDB3_API int16_t MCLRSEMA(IDXFILE *handle, const void *key, int32_t value,
                            int16_t owner);
/* Tests it: -105 held by owner, -104 by another live program, -106 free. */
NOLDB3_API int16_t MTSTSEMA(IDXFILE *handle, const void *key, int32_t value,
                            int16_t owner);
/* Removes every semaphore of this handle's share slot. 0 or a status. */
NOLDB3_API int16_t MZAPSEMA(IDXFILE *handle);
/* Builds the record-lock key of a key number's current entry into
 * buffer; its length byte. */
NOLDB3_API int16_t MBLDLOCK(IDXFILE *handle, void *buffer, int16_t keynum);
/* Locks the current entry of a key number. 0, -104, -16, -2, -3, -102. */
NOLDB3_API int16_t MSETLOCK(IDXFILE *handle, int16_t keynum);
/* Releases that lock. 0 or a status. */
NOLDB3_API int16_t MCLRLOCK(IDXFILE *handle, int16_t keynum);
/* MCLRLOCK when the key number holds a lock, else 0. */
NOLDB3_API int16_t _MCLRLCK(IDXFILE *handle, int16_t keynum);
/* -105 locked by this handle, -104 by another program, -106 not; -16. */
NOLDB3_API int16_t MTSTLOCK(IDXFILE *handle, int16_t keynum);

/* ------------------------------------------------------------------ */
/* Maintenance: bulk build, tree check, conversion                     */
/* ------------------------------------------------------------------ */

/* Builds the new file `newname` (which must not exist) from every leaf
 * entry of `oldname`, read slot by slot; the old tree is never walked and
 * the old file never written. list: the new file's key descriptions, or
 * NULL for the old file's key types. The new file keeps the old byte
 * order, record counter, counters and custom area. 0; -10 old file not
 * opened or its header not read (nothing created); -11 new file not
 * created; else the last failure of a leaf copy or of the close. */
NOLDB3_API int16_t CBUILD(const char *oldname, const char *newname, const KEYDESC *list);
/* Copies the entries of one leaf image (header in the machine's order,
 * entries as stored in a file of the handle's byte order) into the open
 * file of `handle`. An entry the file holds already, byte for byte, is
 * skipped; one that differs only in its data keeps the stored one. 0;
 * -30 a damaged leaf (the entries before the damage are copied); or a
 * status of the insertion. */
NOLDB3_API int16_t ADDALL(const NODEIMAGE *leaf, IDXFILE *handle);
/* Walks every key number of `name` (opened exclusively, read only) and
 * copies each item whose pieces are out of order, all its remaining
 * pieces joined, into the new side file `sidename`. 0 none found; -13 a
 * damaged item or a failed walk step; or the status of an open, create
 * or close. */
NOLDB3_API int16_t CCHECK(const char *name, const char *sidename);

/* The 28-byte header of an index file of the earlier layout, numbers low
 * byte first on disk. Only cv_nextrec has a meaning here. */
#pragma pack(push, 1)
typedef struct CONVHEADER {
    uint8_t cv_b0;
    int16_t cv_w1;
    uint8_t cv_b3;
    int16_t cv_w4;
    uint8_t cv_b6;
    int16_t cv_w7;
    uint8_t cv_b9;
    int16_t cv_w10;
    uint8_t cv_b12;
    int16_t cv_w13;
    uint8_t cv_b15;
    int32_t cv_nextrec;   /* 16 the next record number                  */
    uint8_t cv_b20;
    int16_t cv_w21;
    uint8_t cv_b23;
    int32_t cv_l24;
} CONVHEADER;
#pragma pack(pop)

#define KR_CONVHDRLEN 28
#define KR_CONVENTRIES 12    /* entries of an earlier-layout node start here */
#define KR_CONVMAXENTRIES 150

/* Converts `oldname`, an index file of the earlier layout, into the new
 * file `newname` (created with CCREATE: string keys throughout) with every
 * leaf entry and the old record counter. 0; -10 old file not opened or
 * its header not read (nothing created); -11 new file not created; else
 * the last failure of the copy, the header step or the close. */
NOLDB3_API int16_t CCONVERT(const char *oldname, const char *newname);
/* The conversion proper between the opened old file (system handle only)
 * and the open new file: every leaf, then the record counter. */
NOLDB3_API int16_t DOCONV(IDXFILE *oldfile, IDXFILE *newfile);
/* Reads the old header field by field into *header, machine order. 0 or
 * the status of the failing seek or read. */
NOLDB3_API int16_t CONVHDRREAD(IDXFILE *oldfile, CONVHEADER *header);
/* Reads old node slot `slot` (1024 bytes) into buffer. 0 or the seek or
 * read status. */
NOLDB3_API int16_t CONVDISKREAD(IDXFILE *oldfile, void *buffer, int32_t slot);
/* Inserts the entries of one old leaf image (as stored) into the new
 * file. 0, -30 a damaged node (entries before it are copied), or a
 * status of the insertion. */
NOLDB3_API int16_t CONVALL(const void *node, IDXFILE *newfile);
/* Record value of an old entry; `p` points at its key-number byte. */
NOLDB3_API int32_t CONVGTKREC(const uint8_t *p);
/* Data byte of an old entry; `p` points at its key-number byte. */
NOLDB3_API int16_t CONVGTDBYTE(const uint8_t *p);
/* Data length of an old entry; `entry` points at its length byte. */
NOLDB3_API int16_t CONVGOODATA(const uint8_t *entry);
/* A 16-bit and a 32-bit number of the old layout (low byte first) in the
 * machine's order. */
NOLDB3_API int16_t CVINTOS(int16_t value);
NOLDB3_API int32_t CVINTOL(int32_t value);
/* 1 when the machine keeps numbers low byte first, else 0. */
NOLDB3_API int16_t CONVISINTEL(void);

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

/* The fields keep this order: the index file handle first. */
#if defined(__cplusplus)
static_assert(offsetof(DBHANDLE, dbfile) == 0, "index file handle first");
static_assert(offsetof(DBHANDLE, dbreserved) == sizeof(IDXFILE), "then the reserved bytes");
static_assert(offsetof(DBHANDLE, dbflags) >= offsetof(DBHANDLE, dbreserved) + 39, "dbflags");
static_assert(offsetof(DBHANDLE, dbctx) > offsetof(DBHANDLE, dbflags), "dbctx");
static_assert(offsetof(DBHANDLE, dbstatus) > offsetof(DBHANDLE, dbctx), "dbstatus last");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(offsetof(DBHANDLE, dbfile) == 0, "index file handle first");
_Static_assert(offsetof(DBHANDLE, dbreserved) == sizeof(IDXFILE), "then the reserved bytes");
_Static_assert(offsetof(DBHANDLE, dbflags) >= offsetof(DBHANDLE, dbreserved) + 39, "dbflags");
_Static_assert(offsetof(DBHANDLE, dbctx) > offsetof(DBHANDLE, dbflags), "dbctx");
_Static_assert(offsetof(DBHANDLE, dbstatus) > offsetof(DBHANDLE, dbctx), "dbstatus last");
#endif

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

/* Header information and rebuild, by file name with no database handle. */
/* Copies the header record (the custom area, at most 512 bytes) into
 * `buffer`, even from a database whose tree is damaged: 1, or 0. */
NOLDB3_API int16_t DBGETHEADERINFORMATION(const char *name, void *buffer);
/* Rebuilds the database file from its leaves through NAME.$$$ beside it
 * and puts the result in its place in one step; non-zero id32/id16 must
 * match the header record (-31 otherwise). 0 or a negative status. */
NOLDB3_API int16_t DBREBUILD(DBCONTEXT *ctx, const char *name, int32_t id32,
                             int16_t id16, DBPROGRESSPROC progress);

#ifdef __cplusplus
}
#endif

#endif /* NOLDB3_H */
