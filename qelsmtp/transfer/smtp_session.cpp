// The SMTP dialog. Every command is followed by reading its whole reply within the socket's
// time-out budget; a reply that does not come fails the step. The message goes out with
// its Bcc line cut and in the transparent wire form, and the session's result says
// whether the server took it at the end of data.
#include "smtp_session.h"

#include <chrono>
#include <cstring>

#include <winsock.h>

#include "base64.h"
#include "data_transparency.h"
#include "recipients.h"
#include "text_util.h"

namespace qel {

namespace {

// Size of the pieces in which the wire form of the message is built and handed over.
constexpr std::size_t kDataPiece = 64 * 1024;
// Buffer size for the local host name; the array in InitSession has one more byte, zeroed, so the
// name stays terminated even when gethostname fills the whole given length.
constexpr std::size_t kHostNameMax = 260;

// Resolves a name through gethostbyname and formats its first address in dotted form; an empty
// name, a failed lookup or an empty address list gives an empty string. The address and the
// inet_ntoa text are copied out because both live in Winsock's own storage, which later calls
// reuse.
std::string DottedFromLookup(const std::string& name) {
  if (name.empty()) return {};
  hostent* he = gethostbyname(name.c_str());
  if (!he || !he->h_addr_list || !he->h_addr_list[0]) return {};
  in_addr a;
  std::memcpy(&a, he->h_addr_list[0], sizeof a);
  const char* dotted = inet_ntoa(a);
  return dotted ? std::string(dotted) : std::string();
}

}  // namespace

// The port is taken only when the text has exactly one colon (rfind and find agree), so a text
// with several colons stays whole as the host. Trimmed digits are capped at five so stol cannot
// overflow: "mail.example: 587" gives host "mail.example" and port 587, while "mail.example:70000"
// or "mail.example:" leave host as the whole text and port as passed in.
void SplitHostPort(const std::string& text, std::string& host, int& port) {
  host = text;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || text.find(':') != colon) return;
  const std::string digits = Trim(std::string_view(text).substr(colon + 1));
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return;
  const long p = std::stol(digits);
  if (p < 1 || p > 65535) return;
  host = text.substr(0, colon);
  port = static_cast<int>(p);
}

// Both views point into raw, which must outlive them. A Bcc line counts only after a CRLF and
// before the first blank line; the cut runs to the next "\r\nReply-To:" line, and without one
// nothing is cut. before keeps the CRLF ending the line ahead of Bcc and after starts at
// "Reply-To:", so no line end is lost or doubled.
void CutBccHeader(const std::string& raw, std::string_view& before, std::string_view& after) {
  const std::string_view all(raw);
  before = all;
  after = {};
  const std::size_t headerEnd = all.find("\r\n\r\n");
  const std::size_t bcc = all.find("\r\nBcc: ");
  if (bcc == std::string_view::npos || (headerEnd != std::string_view::npos && bcc > headerEnd)) return;
  const std::size_t replyTo = all.find("\r\nReply-To:", bcc + 2);
  if (replyTo == std::string_view::npos) return;
  before = all.substr(0, bcc + 2);
  after = all.substr(replyTo + 2);
}

// ---- CMailAbstract -------------------------------------------------------------------

void CMailAbstract::InitSession(const std::string* server, int port) {
  // The local host name, later sent in HELO and EHLO, is read only once the socket was created. A
  // port outside 0 to 65535 keeps RemotePort as it was, and a null server skips the host lookup.
  if (Open()) {
    char name[kHostNameMax + 1] = {};
    if (gethostname(name, static_cast<int>(kHostNameMax)) == 0) DomainName = name;
  }
  if (port >= 0 && port <= 65535) RemotePort = static_cast<uint16_t>(port);
  if (server) SetRemoteHost(*server);
}

CMailAbstract::~CMailAbstract() { Close(); }

void CMailAbstract::SetRemoteHost(const std::string& server) {
  const std::size_t dot = server.find('.');
  if (dot != std::string::npos && LeadingNumber(server.substr(0, dot)) > 0) {
    RemoteHost = server;
    return;
  }
  RemoteHost = DottedFromLookup(server);
}

// The socket is created only once; later calls just report open_.
bool CMailAbstract::Open() {
  Error = 0;
  if (!socket_) {
    socket_ = host::New<CSocket>(SOCK_STREAM);
    if (socket_ && socket_->Status() == CSocket::kOpen)
      open_ = true;
    else
      Error = static_cast<DWORD>(WSAGetLastError());
  }
  return open_;
}

bool CMailAbstract::Close() {
  const bool was = open_;
  if (open_) {
    socket_->Axit();
    open_ = false;
  }
  return was;
}

// Skips the single-line check of SendRemote; Disconnect needs that for the end-of-data sequence,
// which holds line ends inside. With no socket the error is WSAENOTSOCK.
bool CMailAbstract::SendLineUnchecked(const std::string& line) {
  Error = 0;
  if (!socket_ || socket_->SendLine(line) < 0) {
    Error = socket_ ? socket_->Error() : static_cast<DWORD>(WSAENOTSOCK);
    return false;
  }
  return true;
}

bool CMailAbstract::SendRemote(const std::string& line) {
  // A command is one line: a line end inside it would be a second command.
  const std::string_view body = std::string_view(line).substr(0, line.size() >= 2 ? line.size() - 2 : 0);
  // "QUIT\r\n" passes, while "RCPT TO:<a>\r\nDATA\r\n" or a line without its closing CRLF fails
  // with WSAEINVAL before anything is sent.
  if (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0 || HasLineBreak(body)) {
    Error = WSAEINVAL;
    return false;
  }
  return SendLineUnchecked(line);
}

bool CMailAbstract::SendRaw(const char* data, std::size_t length) {
  Error = 0;
  if (!socket_ || !socket_->SendRaw(data, length)) {
    Error = socket_ ? socket_->Error() : static_cast<DWORD>(WSAENOTSOCK);
    return false;
  }
  return true;
}

// ---- CSmtp ---------------------------------------------------------------------------

std::function<void()>& CSmtp::CollectHook() {
  static std::function<void()> hook;
  return hook;
}

// InitSession gets no server, so no lookup runs before the port is split off the text.
void CSmtp::Setup(host::Ref<CEmail> email, const std::string& server, int port) {
  InitSession(nullptr, port);
  Email = std::move(email);
  std::string host;
  // p starts at the RemotePort InitSession set, so a text without a valid port keeps it.
  int p = RemotePort;
  SplitHostPort(server, host, p);
  RemotePort = static_cast<uint16_t>(p);
  ServerName = Trim(host);
  SetRemoteHost(host);
}

// Buffered bytes are tried first, so a reply that arrived with the one before needs no receive.
// The whole reply must come within TimeOut × TimeOutRetries milliseconds from this call.
bool CSmtp::RecvRemote() {
  using Clock = std::chrono::steady_clock;
  if (!socket_) {
    Error = WSAENOTSOCK;
    return false;
  }
  // A zero time-out counts as 1 ms so the division below cannot be by zero.
  const DWORD step = socket_->TimeOut() ? socket_->TimeOut() : 1;
  const auto budget = std::chrono::milliseconds(static_cast<long long>(step) * socket_->TimeOutRetries());
  const auto deadline = Clock::now() + budget;
  std::string reply;
  for (;;) {
    const auto got = replies_.Take(reply);
    if (got == ReplyAssembler::kComplete) break;
    if (got == ReplyAssembler::kTooLong) {
      replies_.Clear();
      ReplyString.clear();
      Error = WSAEMSGSIZE;
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      Error = WSAETIMEDOUT;
      return false;
    }
    // Retries left, rounded up: 2500 ms left with a 1000 ms step gives 3.
    const DWORD tries = static_cast<DWORD>((left + step - 1) / step);
    const std::string bytes = socket_->GetLineTries(tries);
    if (bytes.empty()) {
      // The peer closing the connection before the reply is complete is a lost reply.
      Error = socket_->Error() ? socket_->Error() : static_cast<DWORD>(WSAECONNRESET);
      return false;
    }
    replies_.Feed(bytes);
  }
  ReplyString = std::move(reply);
  // "250-..." and "250 ..." both give 250. A reply without a leading number fails unless it reads
  // (EST), which counts as 250.
  ReplyCode = static_cast<int32_t>(LeadingNumber(std::string_view(ReplyString).substr(0, 4)));
  if (ReplyCode <= 0) {
    if (Upper(Trim(ReplyString)) != "(EST)") return false;
    ReplyCode = 250;
  }
  Error = 0;
  return true;
}

// Only the first character decides: 1, 2 and 3 pass and clear Error; 4 and 5 fail with the code in
// Error ("550 ..." leaves 550); an empty reply or any other character passes.
bool CSmtp::CheckReply() {
  ReplyCode = static_cast<int32_t>(LeadingNumber(std::string_view(ReplyString).substr(0, 4)));
  if (ReplyString.empty()) return true;
  switch (ReplyString[0]) {
    case '1':
    case '2':
    case '3':
      Error = 0;
      return true;
    case '4':
    case '5':
      Error = static_cast<DWORD>(ReplyCode);
      return false;
    default:
      return true;
  }
}

bool CSmtp::Fail(DWORD code, std::string text) {
  Error = code;
  ErrorText = std::move(text);
  return false;
}

// A keyword matches a whole EHLO line or its first word followed by a space or "=": "AUTH" matches
// "AUTH PLAIN" and "AUTH=LOGIN" but not "AUTHX". Give it in upper case, as extensions_ holds it.
bool CSmtp::Offers(std::string_view keyword) const {
  for (const std::string& e : extensions_) {
    if (e.size() >= keyword.size() && e.compare(0, keyword.size(), keyword) == 0 &&
        (e.size() == keyword.size() || e[keyword.size()] == ' ' || e[keyword.size()] == '='))
      return true;
  }
  return false;
}

bool CSmtp::NeedsEhlo() const {
  return SecurityMode != qel::Security::kNone || !UserName.empty() || (Email && Email->NeedsEightBit());
}

bool CSmtp::Hello() {
  if (!SendRemote("HELO " + DomainName + "\r\n")) return false;
  if (!RecvRemote()) return false;
  if (!CheckReply()) {
    Error = kErrHelo;
    return false;
  }
  return true;
}

bool CSmtp::Ehlo() {
  extensions_.clear();
  if (!SendRemote("EHLO " + DomainName + "\r\n") || !RecvRemote()) return false;
  if (!CheckReply() || ReplyString.compare(0, 3, "250") != 0) return false;
  // "250-name greeting", then one keyword with its parameters per line.
  std::size_t start = ReplyString.find('\n');
  // "250-mail.example\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n" gives "8BITMIME" and "AUTH PLAIN":
  // the greeting line is skipped, each later one loses its four-character prefix, and Trim drops
  // the CR.
  while (start != std::string::npos && start + 1 < ReplyString.size()) {
    const std::size_t end = ReplyString.find('\n', start + 1);
    std::string line = Trim(std::string_view(ReplyString)
                                .substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
    if (line.size() > 4) extensions_.push_back(Upper(line.substr(4)));
    start = end;
  }
  return true;
}

bool CSmtp::StartTlsStep() {
  if (!Offers("STARTTLS")) return Fail(kErrStartTls, "The server does not offer STARTTLS");
  if (!SendRemote("STARTTLS\r\n") || !RecvRemote()) return false;
  if (!CheckReply() || ReplyString.compare(0, 3, "220") != 0)
    return Fail(kErrStartTls, "STARTTLS refused: " + Trim(ReplyString));
  // Nothing the server sent before the handshake may count as said under TLS.
  replies_.Clear();
  if (!socket_->StartTls(ServerName, VerifyCertificate)) return Fail(kErrTls, socket_->TlsErrorText());
  // Ehlo clears the list gathered before TLS, so only keywords offered under TLS count.
  if (!Ehlo()) return Fail(kErrHelo, "EHLO refused after STARTTLS: " + Trim(ReplyString));
  return true;
}

// The copy lets the sent line be wiped; volatile writes keep the compiler from dropping the
// clearing. Success needs exactly expectedCode, such as 334 after the AUTH LOGIN user name and 235
// at the end.
bool CSmtp::SendSecret(const std::string& line, int expectedCode) {
  std::string secret = line;
  const bool sent = SendRemote(secret);
  // The buffer that held the credentials is cleared before it is released.
  for (char& c : secret) *static_cast<volatile char*>(&c) = 0;
  if (!sent || !RecvRemote()) return false;
  if (ReplyCode != expectedCode) {
    CheckReply();
    return Fail(kErrAuth, "Authentication refused: " + Trim(ReplyString));
  }
  return true;
}

bool CSmtp::Authenticate() {
  if (!socket_->IsEncrypted() && !socket_->PeerIsLoopback())
    return Fail(kErrAuthUnencrypted, "Credentials are never sent over an unencrypted connection");
  // Mechanisms are padded with spaces on both sides so " PLAIN " matches only the whole word:
  // "AUTH LOGIN PLAIN" gives " LOGIN PLAIN ". PLAIN wins when both are offered.
  std::string mechanisms;
  for (const std::string& e : extensions_)
    if (e.compare(0, 5, "AUTH ") == 0 || e.compare(0, 5, "AUTH=") == 0) mechanisms += " " + e.substr(5) + " ";
  if (mechanisms.find(" PLAIN ") != std::string::npos) {
    // The PLAIN response is an empty authorization identity, NUL, user name, NUL, password, Base64
    // encoded, wiped after use.
    std::string plain;
    plain += '\0';
    plain += UserName;
    plain += '\0';
    plain += password_;
    const bool ok = SendSecret("AUTH PLAIN " + Base64Encode(plain) + "\r\n", 235);
    for (char& c : plain) *static_cast<volatile char*>(&c) = 0;
    return ok;
  }
  if (mechanisms.find(" LOGIN ") != std::string::npos) {
    if (!SendRemote("AUTH LOGIN\r\n") || !RecvRemote()) return false;
    if (ReplyCode != 334) {
      CheckReply();
      return Fail(kErrAuth, "Authentication refused: " + Trim(ReplyString));
    }
    return SendSecret(Base64Encode(UserName) + "\r\n", 334) && SendSecret(Base64Encode(password_) + "\r\n", 235);
  }
  return Fail(kErrAuth, "The server offers neither AUTH PLAIN nor AUTH LOGIN");
}

// Order matters: TLS from the first byte comes before the greeting is read, STARTTLS after EHLO,
// and AUTH last, once the link is protected.
bool CSmtp::Connect(const std::string& server, int port) {
  ErrorText.clear();
  extensions_.clear();
  if (!Open()) return false;
  if (!socket_->Connect(server, port)) {
    Error = socket_->Error();
    return false;
  }
  if (SecurityMode == qel::Security::kTls && !socket_->StartTls(ServerName, VerifyCertificate))
    return Fail(kErrTls, socket_->TlsErrorText());
  if (!RecvRemote()) return false;
  if (!NeedsEhlo()) return Hello();
  if (!Ehlo()) {
    // An old server: without TLS or AUTH to ask for, HELO will do (an 8-bit body then goes
    // as quoted-printable).
    if (SecurityMode != qel::Security::kNone || !UserName.empty())
      return Fail(kErrHelo, "EHLO refused: " + Trim(ReplyString));
    if (!Hello()) return false;
  }
  if (SecurityMode == qel::Security::kStartTls && !StartTlsStep()) return false;
  if (!UserName.empty()) {
    const bool authenticated = Authenticate();
    // The session needs the password no longer; it is not kept in memory.
    for (char& c : password_) *static_cast<volatile char*>(&c) = 0;
    password_.clear();
    if (!authenticated) return false;
  }
  return true;
}

// Recipients come from To, Cc and Bcc in that order. With no Email or no recipient it returns
// false before any command, so Email is set wherever used below.
bool CSmtp::SendHeaderInfo() {
  std::vector<std::string> recipients;
  if (Email) {
    CollectRecipients(Email->cDestList, recipients);
    CollectRecipients(Email->cCCList, recipients);
    CollectRecipients(Email->cBCCList, recipients);
  }
  if (recipients.empty()) return false;
  const std::string body = eightBitBody_ ? " BODY=8BITMIME" : "";
  if (!SendRemote("MAIL FROM:<" + TrimRight(Email->FromAddress) + ">" + body + "\r\n") || !RecvRemote()) return false;
  if (!CheckReply()) {
    Error = kErrMailFrom;
    return false;
  }
  for (const std::string& r : recipients) {
    if (!SendRemote("RCPT TO:<" + r + ">\r\n") || !RecvRemote()) return false;
    if (!CheckReply()) {
      Error = kErrRcptTo;
      return false;
    }
  }
  return true;
}

bool CSmtp::StartData() {
  if (!SendRemote("DATA\r\n") || !RecvRemote()) return false;
  if (!CheckReply()) {
    Error = kErrData;
    return false;
  }
  return true;
}

// The end-of-data sequence opens with the CRLF that ends the last message line. dataAccepted_ is
// set before QUIT, so a failing QUIT does not undo an accepted message; the connection closes in
// every case.
bool CSmtp::Disconnect() {
  dataAccepted_ = false;
  if (!open_) return true;
  bool ok = SendLineUnchecked("\r\n.\r\n") && RecvRemote();
  if (ok && !CheckReply()) {
    Error = kErrEndOfData;
    ok = false;
  }
  dataAccepted_ = ok;
  if (ok) {
    ok = SendRemote("QUIT\r\n") && RecvRemote();
    if (ok && !CheckReply()) {
      Error = kErrQuit;
      ok = false;
    }
  }
  Close();
  return ok;
}

// Disconnect overwrites Error and ReplyString, so after a failed step they are put back.
bool CSmtp::StopSending(bool ok) {
  const DWORD keptError = Error;
  const std::string keptReply = ReplyString;
  Disconnect();
  if (!ok) {
    Error = keptError;
    ReplyString = keptReply;
    return false;
  }
  // The message counts as submitted only when the server took it at the end of data;
  // Error then tells why it did not (215, or the socket's code for a lost reply).
  return dataAccepted_;
}

// One encoder serves both parts, so before and after go out as one continuous text; out is sent
// each time it reaches kDataPiece, and Finish adds what the encoder still holds.
bool CSmtp::SendMessageText(std::string_view before, std::string_view after) {
  DataTransparency wire;
  std::string out;
  out.reserve(2 * kDataPiece + 4);
  for (std::string_view part : {before, after}) {
    while (!part.empty()) {
      const std::size_t n = part.size() < kDataPiece ? part.size() : kDataPiece;
      wire.Encode(part.substr(0, n), out);
      part.remove_prefix(n);
      if (out.size() >= kDataPiece) {
        if (!SendRaw(out.data(), out.size())) return false;
        out.clear();
      }
    }
  }
  wire.Finish(out);
  return out.empty() || SendRaw(out.data(), out.size());
}

bool CSmtp::SendMail() {
  Error = 0;
  eightBitBody_ = false;
  if (!Connect(RemoteHost, RemotePort)) {
    // A failed step of the greeting leaves a connection that the server still holds open:
    // QUIT ends it politely (its answer does not matter any more).
    if (socket_ && socket_->Status() == CSocket::kConnected && !ErrorText.empty() && Error != kErrTls) {
      // QUIT overwrites Error and ReplyString, so the failed step's values are restored around it.
      const DWORD keptError = Error;
      const std::string keptReply = ReplyString;
      if (SendRemote("QUIT\r\n")) RecvRemote();
      Error = keptError;
      ReplyString = keptReply;
    }
    Close();
    return false;
  }
  // 8-bit parts go as they are where the server takes them, else as quoted-printable.
  if (Email && Email->NeedsEightBit()) {
    // Without 8BITMIME the message is recomposed in seven bits before MAIL FROM, and BODY=8BITMIME
    // is not sent.
    eightBitBody_ = Offers("8BITMIME");
    if (!eightBitBody_) Email->RecomposeSevenBit();
  }
  if (!SendHeaderInfo() || !StartData()) {
    StopSending(false);
    return false;
  }
  std::string_view before, after;
  // A static empty text keeps the views from CutBccHeader valid when there is no Email.
  static const std::string kNoText;
  CutBccHeader(Email ? Email->cRaw : kNoText, before, after);
  bool ok = SendMessageText(before, after);
  ok = StopSending(ok);
  // The hook runs only on this path, after the data stage, whether or not the message was
  // accepted.
  if (CollectHook()) CollectHook()();
  return ok;
}

}  // namespace qel
