// Scopes that save part of a handle's state and put it back on every way
// out: the request fields a nested call overwrites, a cursor's position,
// and lockbusy. A scope restores when it ends unless keep() was called.
#pragma once

#include <noldb3.h>

#include <cstdint>
#include <cstring>

#include "btree/cursor.h"

namespace nol {

// Which of the handle's request fields a RequestScope saves.
enum ReqField : unsigned {
    kReqKeynum = 1u << 0,
    kReqKey = 1u << 1,
    kReqRcval = 1u << 2,
    kReqData = 1u << 3,
    kReqDatalen = 1u << 4,
    kReqRetdatalen = 1u << 5,
    kReqDbyte = 1u << 6,
    kReqStatus = 1u << 7,
    kReqSrchmode = 1u << 8,
    // curkeybuf, whatever reqkey points at.
    kReqCurkey = 1u << 9,
    // curkeybuf only when reqkey points into it: searches load the entry
    // they reach there, and a request whose key lives there (a caller
    // passing the handle's own reqkey back) would see its key replaced.
    // Implies kReqKey.
    kReqKeyBytes = 1u << 10,
};

class RequestScope {
public:
    RequestScope(IDXFILE* h, unsigned fields) : h_(h), fields_(fields) {
        if (fields & kReqKeyBytes) fields_ |= kReqKey;
        keynum_ = h->reqkeynum;
        key_ = h->reqkey;
        rcval_ = h->reqrcval;
        data_ = h->reqdata;
        datalen_ = h->reqdatalen;
        retdatalen_ = h->retdatalen;
        dbyte_ = h->reqdbyte;
        status_ = h->status;
        srchmode_ = h->srchmode;
        if ((fields_ & kReqKeyBytes) && !key_in_curkeybuf()) fields_ &= ~kReqKeyBytes;
        if (fields_ & (kReqCurkey | kReqKeyBytes))
            std::memcpy(curkey_, h->curkeybuf, sizeof curkey_);
    }
    ~RequestScope() {
        if (!kept_) restore();
    }
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

    // The fields stay as they are now when the scope ends.
    void keep() { kept_ = true; }

    // The saved curkeybuf (kReqCurkey).
    const uint8_t* curkey() const { return curkey_; }

private:
    bool key_in_curkeybuf() const {
        const auto p = reinterpret_cast<uintptr_t>(key_);
        const auto base = reinterpret_cast<uintptr_t>(h_->curkeybuf);
        return key_ != nullptr && p >= base && p < base + sizeof h_->curkeybuf;
    }
    void restore() const {
        if (fields_ & kReqKeynum) h_->reqkeynum = keynum_;
        if (fields_ & kReqKey) h_->reqkey = key_;
        if (fields_ & kReqRcval) h_->reqrcval = rcval_;
        if (fields_ & kReqData) h_->reqdata = data_;
        if (fields_ & kReqDatalen) h_->reqdatalen = datalen_;
        if (fields_ & kReqRetdatalen) h_->retdatalen = retdatalen_;
        if (fields_ & kReqDbyte) h_->reqdbyte = dbyte_;
        if (fields_ & kReqStatus) h_->status = status_;
        if (fields_ & (kReqCurkey | kReqKeyBytes))
            std::memcpy(h_->curkeybuf, curkey_, sizeof curkey_);
        if (fields_ & kReqSrchmode) h_->srchmode = srchmode_;
    }

    IDXFILE* h_;
    unsigned fields_;
    bool kept_ = false;
    int16_t keynum_;
    void* key_;
    int32_t rcval_;
    void* data_;
    int16_t datalen_;
    int16_t retdatalen_;
    int16_t dbyte_;
    int16_t status_;
    int16_t srchmode_;
    uint8_t curkey_[sizeof IDXFILE::curkeybuf];
};

// A call that points reqkey at a key in its own frame must not leave it
// there once it returns: the key it replaced goes back.
class LocalKeyScope {
public:
    LocalKeyScope(IDXFILE* h, const void* local) : h_(h), local_(local), saved_(h->reqkey) {}
    ~LocalKeyScope() {
        if (h_->reqkey == local_) h_->reqkey = saved_;
    }
    LocalKeyScope(const LocalKeyScope&) = delete;
    LocalKeyScope& operator=(const LocalKeyScope&) = delete;

    void* saved() const { return saved_; }

private:
    IDXFILE* h_;
    const void* local_;
    void* saved_;
};

// The record of one key number's position as it was; nothing for a key
// number that has no record yet.
class CursorSnapshot {
public:
    CursorSnapshot(const IDXFILE* h, int keynum)
        : c_(existing_cursor(h, keynum)), saved_(c_ != nullptr ? *c_ : KRCURSOR{}) {}
    ~CursorSnapshot() {
        if (!kept_ && c_ != nullptr) *c_ = saved_;
    }
    CursorSnapshot(const CursorSnapshot&) = delete;
    CursorSnapshot& operator=(const CursorSnapshot&) = delete;

    void keep() { kept_ = true; }

private:
    KRCURSOR* c_;
    KRCURSOR saved_;
    bool kept_ = false;
};

// lockbusy raised: the record-lock releases of the nested calls keep the
// locks (a semaphore operation, or a call checking the lock it holds).
class LockBusyScope {
public:
    explicit LockBusyScope(IDXFILE* h) : h_(h), saved_(h->lockbusy) { h->lockbusy = 1; }
    ~LockBusyScope() { h_->lockbusy = saved_; }
    LockBusyScope(const LockBusyScope&) = delete;
    LockBusyScope& operator=(const LockBusyScope&) = delete;

private:
    IDXFILE* h_;
    int16_t saved_;
};

}  // namespace nol
