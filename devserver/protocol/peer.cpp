/*
 * Serves one proxy connection in a fixed order: it answers identify with the character set and
 * proxy-agent bit, matches the start verb's ID against the wire IDs, sends that account's start
 * status, runs the DES logon and then answers commands under the session key. Each step that fails
 * or ends writes its reason into report->outcome and returns. servePeer never closes fd; the
 * caller does. prepareAccounts must have run first, because the ID match uses wireIds index by
 * index against accounts.
 */
#include "devserver/protocol/peer.h"

#include <span>
#include <utility>

#include "devserver/printable.h"
#include "devserver/protocol/address.h"
#include "devserver/protocol/command.h"
#include "devserver/protocol/logon.h"
#include "devserver/protocol/verbs.h"
#include "devserver/site/site.h"
#include "cipher/des.h"
#include "cipher/ebcdic.h"
#include "session/wire.h"

namespace {

// The identify reply and the start reply as the stand-in sends them: long enough for every byte
// the proxy reads.
constexpr std::size_t kIdentifyReplyLength = 48;
constexpr std::size_t kStartReplyLength = 12;
static_assert(kIdentifyReplyLength >= kIdentifyReplyMinLen);
static_assert(kStartReplyLength > kStartStatusOffset);

// Loops reading one command at a time under the session key and answering it from the site, with
// the account's readOnly flag. Any read result other than Line, or a failed send, sets the outcome
// and ends the loop.
void commandPhase(int fd, const PeerContext& ctx, const DevAccount& account, DesKeyHandle key,
                  int timeoutMs, ConnReport* report) {
  // Links lead back to the address this connection reached: a server listening on [::] is
  // named [::1]:port to a proxy that came over IPv6 and 127.0.0.1:port to one that came over
  // IPv4.
  std::string publicName = ctx.publicName;
  // An empty local address keeps the configured or listener name.
  if (!ctx.fixedName) {
    std::string local = localAddressText(fd);
    if (!local.empty()) publicName = std::move(local);
  }
  for (;;) {
    std::string command;
    switch (readCommand(fd, key, timeoutMs, &command)) {
      case CommandRead::Line: break;
      case CommandRead::Bye: report->outcome = "closed by BYE"; return;
      case CommandRead::Closed: report->outcome = "peer closed the connection"; return;
      case CommandRead::Truncated:
        report->outcome = "peer closed the connection in the middle of a command";
        return;
      case CommandRead::Timeout: report->outcome = "idle timeout waiting for a command"; return;
      case CommandRead::TooLong:
        report->outcome = "command longer than " + std::to_string(kMaxCommandLength) + " bytes";
        return;
      case CommandRead::Error: report->outcome = "socket error reading a command"; return;
    }
    ++report->commands;
    report->lastCommand = printable(command, 160);
    // The command is counted and logged before this check. With hangUpAfter 3, commands 1 to 3 are
    // answered and the fourth is recorded but gets no reply.
    if (ctx.hangUpAfter > 0 && report->commands > ctx.hangUpAfter) {
      report->outcome = "hung up without answering (--hang-up-after)";
      return;
    }
    CommandReply reply = answerCommand(command, publicName, *ctx.site, account.readOnly);
    // The reply's return-code name and its page size in bytes.
    report->lastReply = reply.rcName + " " + std::to_string(reply.page.size());
    if (sendCommandReply(fd, key, reply.rcName, &reply.page) != 0) {
      report->outcome = "peer did not take the page";
      return;
    }
  }
}

}  // namespace

void prepareAccounts(PeerContext* ctx) {
  // Cleared first so that a second call does not append a second copy; wireIds[i] must stay paired
  // with accounts[i].
  ctx->wireIds.clear();
  for (const DevAccount& account : ctx->accounts) {
    std::string id = account.id;
    if (ctx->ebcdic) convertWebAsciitoEbcdic(id.data(), static_cast<int>(id.size()));
    ctx->wireIds.push_back(std::move(id));
  }
}

void servePeer(int fd, const PeerContext& ctx, ConnReport* report) {
  // Each wait of the connection gets this bound, for example 30 s gives 30000 ms.
  const int timeoutMs = ctx.idleTimeoutSec * 1000;
  Verb verb;

  // Identify: character set and whether a proxy agent is served.
  if (!expectVerb(fd, timeoutMs, kVerbIdentify, "identify", &verb, &report->outcome)) return;
  std::vector<unsigned char> identify = newVerb(kIdentifyReplyLength, kVerbIdentify);
  identify[kIdentifyCharsetOffset] = ctx.ebcdic ? kCharsetEbcdic : kCharsetAscii;
  identify[kIdentifyFlagsOffset] = ctx.proxySupport ? kProxyAgentFlag : 0;
  if (!sendVerb(fd, identify)) {
    report->outcome = "peer went away after identify";
    return;
  }
  // If the sign-off verb does not arrive, expectVerb's own reason stays as the outcome.
  if (!ctx.proxySupport) {
    // The proxy signs off and closes.
    if (expectVerb(fd, timeoutMs, kVerbSignOff, "sign-off", &verb, &report->outcome)) {
      report->outcome = "no proxy-agent support announced; peer signed off";
    }
    return;
  }

  // Start of the proxy session for an administrator ID.
  if (!expectVerb(fd, timeoutMs, kVerbStartProxy, "start proxy session", &verb,
                  &report->outcome)) {
    return;
  }
  std::span<const unsigned char> idBytes;
  if (!verbData(verb, kStartIdPairOffset, &idBytes)) {
    report->outcome = "start verb whose ID lies outside the verb";
    return;
  }
  const std::string_view wireId(reinterpret_cast<const char*>(idBytes.data()), idBytes.size());
  const DevAccount* account = nullptr;
  // The loop does not stop at a match, so with duplicate IDs the last matching account wins.
  for (std::size_t i = 0; i < ctx.wireIds.size(); ++i) {
    if (ctx.wireIds[i] == wireId) account = &ctx.accounts[i];
  }
  if (account != nullptr) {
    report->id = account->id;
  } else if (ctx.ebcdic) {
    std::string shown(wireId);
    for (char& c : shown) c = static_cast<char>(WebEbcdicToAscii[static_cast<unsigned char>(c)]);
    report->id = printable(shown, 80);
  } else {
    report->id = printable(wireId, 80);
  }
  // Unknown IDs get kStartStatusUnknownId. A known account can also be refused through a
  // configured non-OK startStatus.
  const int status = account != nullptr ? account->startStatus : kStartStatusUnknownId;
  std::vector<unsigned char> start = newVerb(kStartReplyLength, kVerbStartProxyReply);
  start[kStartStatusOffset] = static_cast<unsigned char>(status);
  if (!sendVerb(fd, start)) {
    report->outcome = "peer went away after the start reply";
    return;
  }
  if (status != kStartStatusOk) {
    report->outcome = "proxy session refused with status " + std::to_string(status) +
                      (account == nullptr ? " (unknown ID)" : "");
    drainUntilClosed(fd, timeoutMs);
    return;
  }

  DesKeyPtr sessionKey;
  if (!authenticate(fd, account->password, ctx.ebcdic, timeoutMs, &report->outcome, &sessionKey)) {
    return;
  }
  // The site learns of the session only after the logon has succeeded.
  ctx.site->sessionStarted(account->id);
  commandPhase(fd, ctx, *account, sessionKey.get(), timeoutMs, report);
}
