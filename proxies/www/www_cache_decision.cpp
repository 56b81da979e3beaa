// The WWW session's side of the disk cache: the decision taken before a request is forwarded
// (fetch, serve the cached copy, tell the client its copy is good, revalidate with the server,
// or pass the client's own condition on), the reply sent from a cached copy, and the object of
// a response written as its body is relayed and committed when it is whole.
#include <cstdio>
#include <cstdlib>

#include "engine/engine_interface.h"
#include "engine/text_helpers.h"
#include "platform/file_system.h"
#include "platform/system_time.h"
#include "proxies/cache/cache_entry.h"
#include "proxies/cache/cache_file.h"
#include "proxies/cache/http_date.h"
#include "proxies/cache/stale_response.h"
#include "proxies/cache/www_cache.h"
#include "proxies/www/mime_types.h"
#include "proxies/www/www_session.h"

namespace {

constexpr char kNotModifiedReply[] = "HTTP/1.0 304 Use cached copy\r\n\r\n";
// A cached body up to this size goes out in one send with its header.
constexpr long kOneSendBody = 64 * 1024;

int64_t Now() { return static_cast<int64_t>(GetSystemTimeAsUnixSeconds()); }

std::string Lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A Content-Length value: digits only, at most 32 bits.
bool ReadLength(const std::string& text, uint64_t& length) {
  if (text.empty() || text.size() > 10) return false;
  length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    length = length * 10 + static_cast<unsigned>(c - '0');
  }
  return length <= 0xFFFFFFFFull;
}

}  // namespace

void CWWWSession::CheckCache() {
  cache_.CacheState = CACHESTATE_FETCH;
  cache_.Cacheable = FALSE;
  const bool toLocalServer =
      m_IsNonProxyRequest && (m_NonProxyRequestAction == NONPROXY_LOCALSERVER ||
                              m_Resource.find("korvane-internal") != std::string::npos);
  if (!m_QueryString.empty() || toLocalServer ||
      (m_IsNonProxyRequest && !settings_.CacheNonProxyRequests))
    return;
  CWWWCache& cache = Engine().Cache();
  const DWORD options = cache.CacheOptions.load();
  // A cache that neither stores nor serves still decides: the client's own condition is passed
  // on, and the server's 304 reaches the client as the one answer the cache gives to it.
  if (!cache.ShouldCache(*this)) return;
  cache_.Cacheable = (options & CACHEOPT_STORE) != 0 ? TRUE : FALSE;
  if (TextEqualsNoCase(GetRequestHeader("Pragma"), "no-cache")) {
    RemoveRequestHeader("If-Modified-Since");  // the server gets an unconditional request
    return;
  }
  const std::string ims = GetRequestHeader("If-Modified-Since");
  std::shared_ptr<CCacheEntry> entry = cache.Lookup(m_URLKey);
  if (entry == nullptr) {
    cache_.CacheState = ims.empty() ? CACHESTATE_FETCH : CACHESTATE_PASS;
    return;
  }
  cache_.CacheEntry = entry;
  if ((options & CACHEOPT_SERVE) == 0) {
    cache_.CacheState = ims.empty() ? CACHESTATE_FETCH : CACHESTATE_PASS;
    return;
  }
  int64_t imsTime = 0;
  const bool imsParsed = !ims.empty() && ParseHTTPDate(ims, imsTime);
  if (imsParsed && imsTime > entry->LastModified) {
    cache_.CacheState = CACHESTATE_PASS;
    return;
  }
  const bool isHTML = TextEqualsNoCase(entry->ContentType, "text/html");
  const int64_t refreshSeconds = static_cast<int64_t>(cache.GetRefreshDays(isHTML)) * 86400;
  const bool fresh = cache.LastHitOf(*entry) > Now() - refreshSeconds;
  if (ims.empty()) {
    cache_.CacheState = fresh ? CACHESTATE_SERVE : CACHESTATE_REVALIDATE;
  } else {
    const bool equal = imsParsed && imsTime == entry->LastModified;
    if (fresh) {
      cache_.CacheState = equal ? CACHESTATE_NOT_MODIFIED : CACHESTATE_SERVE;
    } else {
      cache_.CacheState = equal ? CACHESTATE_PASS : CACHESTATE_REVALIDATE;
    }
  }
  if (cache_.CacheState == CACHESTATE_REVALIDATE)
    SetRequestHeader("If-Modified-Since", FormatHTTPDate(entry->LastModified));
  cache.MarkConsulted(*entry);
}

bool CWWWSession::AnswerFromCache() {
  if (cache_.CacheState == CACHESTATE_NOT_MODIFIED) {
    SendToClient(KeptReply(kNotModifiedReply));
    CloseServerEnd();
    EndAfterReply();
    return true;
  }
  if (cache_.CacheState != CACHESTATE_SERVE) return false;
  if (SendCachedResource()) {
    Log(kLogDebug, "Sent Cached Resource %s in thread %x\n", m_URLKey.c_str(),
        static_cast<unsigned>(m_nThreadID));
    CloseServerEnd();
    EndAfterReply();
    return true;
  }
  Log(kLogError, "%s", "Cache file did not exist - downloading from server again");
  ForgetCachedCopyWithoutFile();
  cache_.CacheState = CACHESTATE_FETCH;
  return false;
}

void CWWWSession::ForgetCachedCopyWithoutFile() {
  if (cache_.CacheEntry != nullptr) Engine().Cache().ForgetEntryWithoutFile(cache_.CacheEntry);
}

BOOL CWWWSession::SendCachedResource() {
  if (cache_.CacheEntry == nullptr) return FALSE;
  CWWWCache& cache = Engine().Cache();
  CCacheEntry& entry = *cache_.CacheEntry;
  std::FILE* file = OpenFile(cache.ObjectPath(entry.FileName), FileOpening::kRead);
  if (file == nullptr) return FALSE;
  // No stream buffer: the reads go straight into the reply (and stdio stats nothing for one).
  std::setvbuf(file, nullptr, _IONBF, 0);
  const bool small = static_cast<long>(entry.Size) <= kOneSendBody;
  std::string reply = FormatString(
      "HTTP/1.0 200 Document Follows\r\nDate: %s\r\nServer: %s\r\nContent-Type: %s\r\n"
      "Last-Modified: %s\r\nContent-Length: %u\r\n\r\n",
      FormatHTTPDate(Now()).c_str(), "Korvane Engine", entry.ContentType.c_str(),
      FormatHTTPDate(entry.LastModified).c_str(), static_cast<unsigned>(entry.Size));
  // Only a file of exactly the entry's size is the body it stands for. A small body is read
  // with room for one byte more: a read that stops at the entry's size has met the file's end,
  // and the bytes checked are the bytes sent. A large one is measured before it is sent.
  bool whole = false;
  if (small) {
    const size_t head = reply.size();
    reply.resize(head + entry.Size + 1);
    whole = std::fread(reply.data() + head, 1, entry.Size + 1, file) == entry.Size;
    reply.resize(head + entry.Size);
  } else {
    whole = std::fseek(file, 0, SEEK_END) == 0 && std::ftell(file) == static_cast<long>(entry.Size);
  }
  if (!whole) {
    std::fclose(file);
    return FALSE;
  }
  // The reply's head is the first blank line's: a body that holds one stays as it is.
  AnnounceKept(reply);
  bool headerSent = false;
  try {
    Log(kLogDebug, "WWW Session sending cached resource to client in thread %x\n",
        static_cast<unsigned>(m_nThreadID));
    cache.MarkServed(entry);
    headerSent = true;
    SendToClient(reply);
    if (!small) m_ClientSocket.SendFile(file);
  } catch (R4SocketException* e) {
    TakeSocketException(e);
    replyKept_ = false;
    Log(kLogDebug, "%s", "Caught exception in SendCachedResource()\n");
  } catch (...) {
    replyKept_ = false;
    Log(kLogDebug, "%s", "Caught exception in SendCachedResource()\n");
  }
  std::fclose(file);
  // Once the reply has begun the client has had its answer, whole or not.
  return headerSent ? TRUE : FALSE;
}

void CWWWSession::ServeAfterNotModified() {
  if (SendCachedResource()) {
    EndAfterReply();
    return;
  }
  Log(kLogError, "%s", "Cache file does not exist - downloading server copy");
  ForgetCachedCopyWithoutFile();
  RemoveRequestHeader("If-Modified-Since");
  cache_.CacheState = CACHESTATE_FETCH;
  m_IOCount = 0;
  CloseServerEnd();
  // The server's new answer is read as a response of its own, so that the client gets it
  // rebuilt as HTTP/1.0 like any other (not the raw bytes of a newer version).
  MarkResponseHeaderAwaited();
  m_ResponseHeaderBuffer.Clear();
  m_ResponseHeaders.Clear();
  m_ResponseVersion.clear();
  m_ResponseReason.clear();
  m_ResponseCode = 0;
  m_InterpretResponse = TRUE;
  HTTPProcessRequest();
}

bool CWWWSession::ResponseCanBeStored() {
  // What a hit replays is the body with its type, date and length only: a response that needs
  // more (an encoding, a transfer coding) or that the server keeps from shared caches is not
  // stored.
  const std::string control = Lowered(GetResponseHeader("Cache-Control"));
  for (const char* word : {"no-store", "private", "no-cache"}) {
    if (control.find(word) != std::string::npos) {
      Log(kLogDebug, "Cache-Control: %s in server response - disabling caching", word);
      return false;
    }
  }
  // One that is stale already would be replayed for days without its server being asked.
  if (ArrivesStale(GetResponseHeader("Cache-Control"), GetResponseHeader("Expires"),
                   GetResponseHeader("Date"), Now())) {
    Log(kLogDebug, "%s", "Response expired on arrival - disabling caching");
    return false;
  }
  const std::string encoding = GetResponseHeader("Content-Encoding");
  if (!encoding.empty() && !TextEqualsNoCase(encoding, "identity")) {
    Log(kLogDebug, "%s", "Content encoding in server response - disabling caching");
    return false;
  }
  if (!GetResponseHeader("Transfer-Encoding").empty()) {
    Log(kLogDebug, "%s", "Transfer encoding in server response - disabling caching");
    return false;
  }
  uint64_t length = 0;
  const std::string lengthText = GetResponseHeader("Content-Length");
  return lengthText.empty() || ReadLength(lengthText, length);
}

void CWWWSession::CreateCacheEntry() {
  CWWWCache& cache = Engine().Cache();
  cache_.CacheEntry = cache.AllocateEntry(m_URLKey);
  cache_.CacheFile = std::make_unique<CCacheFile>(cache.ObjectPath(cache_.CacheEntry->FileName));
  if (cache_.CacheFile->Create()) {
    cache_.Caching = TRUE;
    return;
  }
  Log(kLogError, "%s", "Cache entry creation failed");
  Log(kLogDebug, "%s", "Cache entry creation failed");
  cache_.CacheFile.reset();
  cache_.CacheEntry.reset();
}

bool CWWWSession::RequestCache::Write(const BYTE* bytes, int count) {
  return CacheFile->Write(bytes, static_cast<size_t>(count)) &&
         CacheFile->GetSize() <= 0xFFFFFFFFull;
}

bool CWWWSession::WrittenBodyIsWhole(bool lengthRequired) {
  if (cache_.CacheFile == nullptr) return false;
  const std::string lengthText = GetResponseHeader("Content-Length");
  if (lengthText.empty()) return !lengthRequired;
  uint64_t length = 0;
  return ReadLength(lengthText, length) && cache_.CacheFile->GetSize() == length;
}

void CWWWSession::FinishCacheEntry(BOOL complete) {
  cache_.Caching = FALSE;
  std::unique_ptr<CCacheFile> file = std::move(cache_.CacheFile);
  std::shared_ptr<CCacheEntry> entry = std::move(cache_.CacheEntry);
  if (file == nullptr || entry == nullptr) return;
  // The file is whole on disk before the index names it.
  const bool closed = file->Close() != FALSE;
  if (!complete || !closed || file->GetSize() > 0xFFFFFFFFull) {
    file->Delete();
    return;
  }
  int64_t lastModified = 0;
  if (ParseHTTPDate(GetResponseHeader("Last-Modified"), lastModified) && lastModified >= 0 &&
      lastModified <= 0xFFFFFFFFll)
    entry->LastModified = static_cast<DWORD>(lastModified);
  entry->Size = static_cast<DWORD>(file->GetSize());
  const std::string type = GetResponseHeader("Content-Type");
  entry->ContentType = type.empty() ? GetMimeType(m_Resource) : type;
  Engine().Cache().CommitEntry(entry);
}
