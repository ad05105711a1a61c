// IStream over a stream element of a compound file. Clones share the element and keep their
// own seek position; an object whose element was destroyed answers STG_E_REVERTED.
#include <algorithm>

#include "../base/com_object.h"
#include "storage_internal.h"

namespace kp::stg {

namespace {

class Stream final : public ComObject<Stream, IStream> {
 public:
  // Records the element's generation as it is now. Once the element is destroyed its generation
  // changes, so Alive fails and every later call through Guard answers STG_E_REVERTED. Clone
  // passes its own position so that the copy starts where the original stands.
  Stream(std::shared_ptr<CompoundFile> cf, uint32_t id, DWORD mode, uint64_t pos = 0)
      : cf_(std::move(cf)), id_(id), gen_(cf_->Entry(id).generation), mode_(mode), pos_(pos) {}

  // A destructor cannot return an error, so the final flush runs under the image lock and any
  // exception it throws is swallowed.
  ~Stream() {
    try {
      std::lock_guard<std::recursive_mutex> g(cf_->mu);
      cf_->Flush();
    } catch (...) {
      // Nothing to report to: the image keeps what the last successful flush wrote.
    }
  }
  static bool AlsoAnswers(REFIID riid) { return riid == IID_ISequentialStream; }

  // *pcbRead is zeroed before anything can fail. The position advances by the count ReadStream
  // reports, which may be less than cb, not by cb itself.
  HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    if (pcbRead) *pcbRead = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    return Guard([&]() -> HRESULT {
      uint32_t got = 0;
      HRESULT hr = cf_->ReadStream(id_, pos_, pv, cb, &got);
      if (FAILED(hr)) return hr;
      pos_ += got;
      if (pcbRead) *pcbRead = got;
      return S_OK;
    });
  }

  // The position and *pcbWritten take the full cb only after WriteStream succeeds. The flush that
  // follows makes every write reach the ILockBytes; if only the flush fails, the bytes still count
  // as written but its error is returned.
  HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    if (pcbWritten) *pcbWritten = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    return Guard([&]() -> HRESULT {
      // Both this object's access bits and the image itself must allow writing.
      if (!Writable()) return STG_E_ACCESSDENIED;
      HRESULT hr = cf_->WriteStream(id_, pos_, pv, cb);
      if (FAILED(hr)) return hr;
      pos_ += cb;
      if (pcbWritten) *pcbWritten = cb;
      return cf_->Flush();
    });
  }

  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPos) override {
    return Guard([&]() -> HRESULT {
      int64_t base;
      switch (origin) {
        case STREAM_SEEK_SET:
          base = 0;
          break;
        case STREAM_SEEK_CUR:
          base = int64_t(pos_);
          break;
        case STREAM_SEEK_END:
          base = int64_t(cf_->Entry(id_).size);
          break;
        default:
          return STG_E_INVALIDFUNCTION;
      }
      int64_t target;
      // Targets past the end are accepted; only negative or overflowing ones fail, leaving pos_
      // unchanged. For example, pos_ 10 with STREAM_SEEK_CUR and move -20 gives -10 and
      // STG_E_INVALIDFUNCTION.
      if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
      pos_ = uint64_t(target);
      if (newPos) newPos->QuadPart = pos_;
      return S_OK;
    });
  }

  // The seek position is left as it is, even when it now lies beyond the new size.
  HRESULT SetSize(ULARGE_INTEGER size) override {
    return Guard([&]() -> HRESULT {
      if (!Writable()) return STG_E_ACCESSDENIED;
      HRESULT hr = cf_->ResizeStream(id_, size.QuadPart);
      if (FAILED(hr)) return hr;
      return cf_->Flush();
    });
  }

  // Runs outside Guard; each chunk goes through Read, which takes the lock and checks the element.
  // A count of 150000 moves 65536, 65536 and then 18928 bytes. Reaching the end of the stream
  // stops the loop with S_OK, and the two counts report the progress made even on failure.
  HRESULT CopyTo(IStream* dest, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    if (pcbRead) pcbRead->QuadPart = 0;
    if (pcbWritten) pcbWritten->QuadPart = 0;
    if (!dest) return STG_E_INVALIDPOINTER;
    try {
      std::vector<uint8_t> buf(64 * 1024);
      uint64_t left = cb.QuadPart, read = 0, written = 0;
      HRESULT hr = S_OK;
      while (left > 0) {
        ULONG want = ULONG(std::min<uint64_t>(left, buf.size()));
        ULONG got = 0;
        hr = Read(buf.data(), want, &got);
        if (FAILED(hr) || got == 0) break;
        read += got;
        ULONG put = 0;
        hr = dest->Write(buf.data(), got, &put);
        written += put;
        if (FAILED(hr)) break;
        // A destination that takes fewer bytes than offered, yet reports no error, is treated as
        // full.
        if (put != got) {
          hr = STG_E_MEDIUMFULL;
          break;
        }
        left -= got;
      }
      if (pcbRead) pcbRead->QuadPart = read;
      if (pcbWritten) pcbWritten->QuadPart = written;
      return hr;
    } catch (...) {
      return STG_E_INSUFFICIENTMEMORY;
    }
  }

  HRESULT Commit(DWORD flags) override {
    (void)flags;
    return Guard([&]() -> HRESULT { return cf_->Flush(); });
  }

  // Writes go straight into the image, so this object holds nothing back to discard; it only
  // reports whether the element still exists.
  HRESULT Revert() override {
    return Guard([&]() -> HRESULT { return S_OK; });
  }

  // Compound file streams support no region locks.
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return Guard([&]() -> HRESULT { return STG_E_INVALIDFUNCTION; });
  }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return Guard([&]() -> HRESULT { return STG_E_INVALIDFUNCTION; });
  }

  HRESULT Stat(STATSTG* st, DWORD flag) override {
    return Guard([&]() -> HRESULT {
      if (!st) return STG_E_INVALIDPOINTER;
      // A name was asked for but none came back: FillStat's copy of the name failed for lack of
      // memory.
      if (flag > STATFLAG_NOOPEN) return STG_E_INVALIDFLAG;
      FillStat(*cf_, id_, mode_, st, !(flag & STATFLAG_NONAME));
      if (!(flag & STATFLAG_NONAME) && !st->pwcsName) return STG_E_INSUFFICIENTMEMORY;
      return S_OK;
    });
  }

  HRESULT Clone(IStream** ppstm) override {
    if (!ppstm) return STG_E_INVALIDPOINTER;
    *ppstm = nullptr;
    return Guard([&]() -> HRESULT {
      auto* s = new (std::nothrow) Stream(cf_, id_, mode_, pos_);
      if (!s) return STG_E_INSUFFICIENTMEMORY;
      *ppstm = s;
      return S_OK;
    });
  }

 private:
  // The low two STGM bits are the access mode: 0 means read-only, while STGM_WRITE and
  // STGM_READWRITE give write access.
  bool Writable() const { return (mode_ & 3) != 0 && cf_->Writable(); }

  // Every method's body runs holding the image lock and only while the element is alive.
  // Allocation failures become STG_E_INSUFFICIENTMEMORY and any other exception becomes
  // E_UNEXPECTED.
  template <class F>
  HRESULT Guard(F&& f) {
    try {
      std::lock_guard<std::recursive_mutex> g(cf_->mu);
      if (!cf_->Alive(id_, gen_)) return STG_E_REVERTED;
      return f();
    } catch (const std::bad_alloc&) {
      return STG_E_INSUFFICIENTMEMORY;
    } catch (...) {
      return E_UNEXPECTED;
    }
  }

  std::shared_ptr<CompoundFile> cf_;
  uint32_t id_;
  uint32_t gen_;
  DWORD mode_;
  uint64_t pos_;
};

}  // namespace

// A new object starts at position 0; *out is set only when the allocation succeeds.
HRESULT NewStream(std::shared_ptr<CompoundFile> cf, uint32_t id, DWORD mode, IStream** out) {
  auto* s = new (std::nothrow) Stream(std::move(cf), id, mode);
  if (!s) return STG_E_INSUFFICIENTMEMORY;
  *out = s;
  return S_OK;
}

}  // namespace kp::stg
