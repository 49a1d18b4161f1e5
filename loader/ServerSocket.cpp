/*
 * Runs the loader's side of the datagram dialogue with the boards. Each received datagram is
 * decoded, checked against its source and handed to a CSession keyed by peer address and port.
 * Only a CONNECT opens a session, up to kMaxSessions of them. Most messages are answered by
 * echoing the current message with an ACK status, and progress, error and event messages are
 * passed on to the owner, which drives the wizard pages. Each message resets the session's tick
 * allowance, and OnTick counts it down and ends a step that runs out. Sessions are shared
 * pointers, so a session still being handled outlives its removal from the list.
 */
#include "ServerSocket.h"

#include "framework/Profile.h"
#include "res/resource.h"

#include <algorithm>
#include <cstdio>

// Key and default for each step allowance. These are written into the settings when absent and
// used as fallbacks by DefaultTimeout; lookups go by key, so the order of the rows does not
// matter.
const TimeoutDefault TimeoutDefaults[kTimeoutDefaultCount] = {
    {"TOCmd", 1000},    {"TOConfTarget", 120},      {"TOFormat", 200},   {"TOAliveX", 100},
    {"TOCopy", 200},    {"WStartServices", 30000},  {"TOConfBoot", 200}, {"TOSignVerify", 10000},
};

namespace {

constexpr const char *kUseTimeoutsKey = "UseTimeouts";
constexpr int kUseTimeoutsDefault = 1;
// Passed to LogText in place of a peer address by WaitMark.
constexpr const char *kWaitMark = "_WAIT_";
// The error of a socket built without an address source: host not found.
constexpr int kNoLocalAddress = 11001;
// The system's "the data is invalid": a configured address that is not one plain word.
constexpr int kInvalidLocalAddress = 13;
// A CONNECT is accepted only from a board whose release text names one of these products.
constexpr const char *kAcceptedReleases[] = {"PMR", "RCE", "ONE"};

// A linear search by key; a key missing from the table gives 0, an allowance that OnTick never
// counts down.
int DefaultTimeout(const char *key)
{
    for (const TimeoutDefault &row : TimeoutDefaults) {
        if (std::string(row.key) == key) return row.value;
    }
    return 0;
}

void SeedTimeouts(CSettings &settings)
{
    for (const TimeoutDefault &row : TimeoutDefaults) {
        // Only a setting that reads back as the seed marker is written, so a value stored earlier
        // is kept.
        if (settings.GetInt(kTimeoutsSection, row.key, profile::kSeedMarker) == profile::kSeedMarker)
            settings.WriteInt(kTimeoutsSection, row.key, row.value);
    }
}

bool IsAcceptedRelease(const std::string &text)
{
    // A substring match anywhere in the text, so "xPMRy" is accepted as well.
    return std::any_of(std::begin(kAcceptedReleases), std::end(kAcceptedReleases),
                       [&](const char *release) { return text.find(release) != std::string::npos; });
}

}  // namespace

// Built once, on first use. The rows end with a null-handler sentinel, which the search in
// HandleInline stops on.
const CServerSocket::DispatchRow *CServerSocket::MessageDispatchTable()
{
    struct Rows {
        std::vector<DispatchRow> rows;
        void Add(Handler handler, std::initializer_list<int> ids)
        {
            // Each row carries the id's entry in BoardMessageNames, the id itself and the handler
            // that id shares with the others of its group.
            for (int id : ids) rows.push_back({BoardMessageNames[id], id, handler});
        }
    };
    static const std::vector<DispatchRow> table = [] {
        Rows t;
        t.Add(&CServerSocket::OnSaveMessage, {kMsgSaveTeleStart, kMsgSaveTeleEnd, kMsgSaveIaStart, kMsgSaveIaEnd});
        t.Add(&CServerSocket::OnRestoreMessage,
              {kMsgRestoreTeleStart, kMsgRestoreTeleEnd, kMsgRestoreIaStart, kMsgRestoreIaEnd});
        t.Add(&CServerSocket::OnBoardErrorMessage,
              {kMsgMountServerErr, kMsgTimeErr, kMsgFlashDrvErr, kMsgFormatErr, kMsgEmountFlashErr,
               kMsgUnexportFlashErr, kMsgEumountFlashErr, kMsgUmountFlashErr, kMsgBootFlashErr, kMsgUmountServerErr,
               kMsgEraseErr, kMsgExportFlashErr, kMsgMountFlashErr, kMsgMsgErr, kMsgMsgErrEnd});
        t.Add(&CServerSocket::OnCopyWait, {kMsgCopyWait});
        t.Add(&CServerSocket::OnEventMessage, {kMsgFormatXmemOk, kMsgIaEtherAdress});
        t.Add(&CServerSocket::OnAlive, {kMsgAlive});
        t.Add(&CServerSocket::OnCopyDone, {kMsgCopyDone});
        // The sentinel: a null handler ends the search.
        t.rows.push_back({nullptr, kMsgNone, nullptr});
        return t.rows;
    }();
    return table.data();
}

CServerSocket::StepAllowances CServerSocket::ReadAllowances(CSettings &settings)
{
    // Seeding first ensures each read finds a stored value. WStartServices is seeded here but not
    // read into the allowances.
    SeedTimeouts(settings);
    auto read = [&](const char *key) { return settings.GetInt(kTimeoutsSection, key, DefaultTimeout(key)); };
    // The order must follow the members of StepAllowances: TOCmd, TOAliveX, TOCopy, TOConfBoot,
    // TOConfTarget, TOFormat, TOSignVerify.
    return {read("TOCmd"),     read("TOAliveX"), read("TOCopy"),      read("TOConfBoot"),
            read("TOConfTarget"), read("TOFormat"), read("TOSignVerify")};
}

CServerSocket::CServerSocket(CSettings &settings, std::unique_ptr<CDatagramSocket> socket, LocalAddress localAddress,
                             CBoardDialogueOwner *owner)
    : allowances_(ReadAllowances(settings)),
      useTimeouts_(static_cast<std::uint32_t>(settings.GetInt(kConfigSection, kUseTimeoutsKey, kUseTimeoutsDefault))),
      socket_(std::move(socket)),
      localAddress_(std::move(localAddress)),
      owner_(owner)
{
}

CServerSocket::~CServerSocket()
{
    // Sessions are removed while the socket is still open, so each board is sent its DISCONNECT
    // before Close.
    RemoveAllSessions();
    if (socket_) socket_->Close();
}

unsigned short CServerSocket::s_port = kLoaderPort;

bool CServerSocket::Open(CBoardDialogueOwner *owner)
{
    // An owner given at construction is kept; the one passed here is used only when there was
    // none. Without an owner or a socket, nothing is created.
    if (owner_ == nullptr) owner_ = owner;
    if (owner_ == nullptr || !socket_) return false;
    return socket_->Create(s_port, *this);
}

void CServerSocket::OnReceive(int)
{
    if (owner_ == nullptr) return;
    // Zero-filled, so a short datagram leaves no stale bytes in the buffer.
    char buffer[kReceiveSize] = {};
    std::string address;
    unsigned port = 0;
    int size = socket_->ReceiveFrom(buffer, sizeof buffer, address, port);
    BoardMessage message;
    // A failed receive and an undecodable datagram are both reported as the socket's last error,
    // and nothing is answered.
    if (size < 0 || !DecodeBoardMessage(buffer, static_cast<std::size_t>(size), message)) {
        owner_->FormatSystemError(socket_->GetLastError(), "", false);
        return;
    }
    // A refused source is only logged; the board gets no answer.
    if (!IsAcceptableSource(port, message.header)) {
        owner_->LogText(address, IDS_SOURCE_REFUSED, FormatRefusedSource(port, message.header), false);
        return;
    }
    Dispatch(address, port, message);
}

void CServerSocket::Dispatch(const std::string &address, unsigned port, const BoardMessage &message)
{
    if (owner_ == nullptr) return;
    const int id = BoardMessageIdOf(message.header.cmd);
    std::shared_ptr<CSession> session = FindSession(address, port);
    if (session) {
        // The datagram counts as new when it names this session and brings a new message, or
        // repeats the current message with a new transaction number. For example, with currentId
        // ALIVE and ta 7, an ALIVE with ta 7 is a resend and an ALIVE with ta 8 is accepted.
        const bool accepted = (message.header.sess == session->sess && id != session->currentId) ||
                              (id == session->currentId && message.header.ta != session->ta);
        if (!accepted) {
            // A resend is only logged, unless it is a CONNECT, which restarts the board's session.
            if (id != kMsgConnect) {
                owner_->LogText(address, IDS_REPEATED_DATAGRAM, "", false);
                return;
            }
            // The board starts over: its old conversation ends without a word.
            Unlist(*session);
            session.reset();
            if (sessions_.empty()) owner_->OnConversationRemoved();
        }
    }
    if (!session) {
        // Anything but a CONNECT from an unknown peer is dropped silently, and so is a CONNECT
        // once kMaxSessions sessions are listed.
        if (id != kMsgConnect || sessions_.size() >= kMaxSessions) return;
        session = std::make_shared<CSession>();
        sessions_.push_back(session);
    }

    CSession &s = *session;
    s.previousId = s.currentId;
    s.statusBefore = s.lastStatus;
    s.currentId = id;
    // namedId keeps the last message that has a known name; SendToBoard answers with it when the
    // current one has none.
    if (BoardMessageName(id) != nullptr) s.namedId = id;
    s.lastStatus = message.header.stat;
    s.ta = message.header.ta;
    // Each message resets the allowance to TOCmd, and the handlers below may replace it with a
    // longer one.
    s.ticks = allowances_.TOCmd;
    s.data = message.text;

    if (id == kMsgConnect) {
        OnConnect(s, address, port, message);
        return;
    }
    HandleInline(s, message, id);
}

void CServerSocket::HandleInline(CSession &session, const BoardMessage &message, int id)
{
    const std::string peer = session.peer;
    switch (id) {
    case kMsgMountServerOk:
    case kMsgExportFlashOk:
    case kMsgEumountFlashOk:
    case kMsgUmountFlashOk:
    case kMsgUmountServerOk:
    case kMsgEmountFlashOk:
    case kMsgMountFlashOk:
    case kMsgEraseOk:
        Ack(session);
        WaitMark();
        return;
    case kMsgTimeOk:
        // After the time step, the next step gets the TOConfTarget allowance.
        session.ticks = allowances_.TOConfTarget;
        Ack(session);
        WaitMark();
        return;
    case kMsgFlashDrvOk:
        session.ticks = allowances_.TOFormat;
        Ack(session);
        WaitMark();
        LogSessionText(peer, IDS_FLASH_DRIVER_READY);
        owner_->SetStatusText(IDS_FORMAT_STATUS);
        return;
    case kMsgFormatOk:
    case kMsgFormatHdOk:
        session.ticks = allowances_.TOFormat;
        owner_->SetStatusText(IDS_IDLE_MESSAGE);
        // Answered only while still listed.
        if (IsListed(session)) Ack(session);
        WaitMark();
        return;
    case kMsgUnexportFlashOk:
        session.ticks = allowances_.TOConfBoot;
        Ack(session);
        LogSessionText(peer, IDS_FLASH_UNEXPORTED);
        return;
    case kMsgBootFlashOk:
        Ack(session);
        LogSessionText(peer, IDS_FLASH_BOOTED);
        return;
    case kMsgSwSignOk:
        session.ticks = allowances_.TOSignVerify;
        Ack(session);
        LogSessionText(peer, IDS_SIGNATURE_VERIFIED);
        return;
    case kMsgDisconnect:
        // The board leaves the road before the owner hears of it, so RoadGoesOn no longer counts
        // it when the pages ask.
        session.counting = session.onRoad = false;
        owner_->OnBoardEvent(kMsgDisconnect, message.header.stat, ShownBoardText(message.text));
        // RemoveSession sends the DISCONNECT with an ACK status, unlists the session and logs the
        // end.
        RemoveSession(session, kStatusAck);
        return;
    default:
        break;
    }
    // Ids found neither in the switch nor in the table get no answer.
    for (const DispatchRow *row = MessageDispatchTable(); row->handler != nullptr; ++row) {
        if (row->id == id) {
            (this->*row->handler)(session, message);
            return;
        }
    }
}

void CServerSocket::OnConnect(CSession &session, const std::string &address, unsigned port,
                              const BoardMessage &message)
{
    std::string serverIp;
    // Without an address source, the error is kNoLocalAddress and serverIp stays empty.
    const int addressError = localAddress_ ? localAddress_(serverIp) : kNoLocalAddress;
    session.peer = address;
    session.port = port;
    session.ta = message.header.ta;
    session.sess = message.header.sess;
    session.data = message.text;

    if (IsAcceptedRelease(message.text)) {
        // Without the PC's address the board could mount nothing, and a configured text that is no address
        // would reach the board's shell as something else: the board hears nothing and starts over.
        if (addressError != 0 || !IsDottedIpv4(serverIp)) {
            if (addressError != 0)
                owner_->FormatSystemError(addressError, address, false);
            else
                owner_->FormatSystemError(kInvalidLocalAddress, address + " CPFLASH_SERVER_IP=" + serverIp, false);
            if (Unlist(session) && sessions_.empty()) owner_->OnConversationRemoved();
            return;
        }
        // From here on every Ack carries the connect answer, which holds the PC's address and the
        // session.
        session.data = FormatConnectAnswer(serverIp, session.sess);
        // Steps are timed from now, and the board counts for RoadGoesOn.
        session.counting = session.onRoad = true;
        Ack(session);
        LogSessionText(address, IDS_CONNECT_ACCEPTED);
        owner_->OnConversationAdded();
        owner_->OnBoardEvent(kMsgConnect, message.header.stat, ShownBoardText(message.text));
        return;
    }
    LogSessionText(address, IDS_CONNECT_REFUSED);
    // The refusal answers CONNECT with END, so SendToBoard removes the session through
    // RemoveSession, which sends DISCONNECT with END and logs the session as dropped.
    if (IsListed(session)) SendToBoard(session, kCurrent, kStatusEnd);
    owner_->ShowBoardMessage(owner_->LoadText(IDS_REFUSED_BOARD_HINT));
}

void CServerSocket::OnCopyWait(CSession &session, const BoardMessage &message)
{
    const std::uint32_t stat = message.header.stat;
    // The copy counts as starting when the previous message was not COPY_WAIT, so the status text
    // and the log line come once per copy.
    const bool copyStarts = session.previousId != kMsgCopyWait;
    const std::string peer = session.peer;
    // Any status but END marks the delivery as copied, which OnCopyDone requires.
    if (stat != kStatusEnd) session.copied = true;
    if (stat == kStatusCopying) {
        session.ticks = allowances_.TOCopy;
        if (copyStarts) {
            owner_->SetStatusText(IDS_COPY_STATUS);
            LogSessionText(peer, IDS_COPY_STARTED);
        }
        WaitMark();
    } else {
        session.ticks = allowances_.TOConfBoot;
        if (stat == kStatusAck && copyStarts) {
            owner_->SetStatusText(IDS_COPY_STATUS);
            LogSessionText(peer, IDS_COPY_STARTED);
        }
        // END stops the timing, takes the board off the road and is reported as a board error.
        if (stat == kStatusEnd) {
            session.counting = session.onRoad = false;
            owner_->OnBoardError(kMsgCopyWait, stat, ShownBoardText(message.text));
        } else
            WaitMark();
    }
    if (IsListed(session)) Ack(session);
    owner_->OnCopyProgress(kMsgCopyWait, stat, ShownBoardText(message.text));
}

void CServerSocket::OnBoardErrorMessage(CSession &session, const BoardMessage &message)
{
    const int id = session.currentId;
    // The log line carries the error's message name in brackets.
    owner_->LogText(session.peer, IDS_BOARD_ERROR, std::string("\r\n[") + BoardMessageNames[id] + "]", false);
    // Every error ends the counting of this board's steps; all but a message error end its road.
    session.counting = false;
    if (id != kMsgMsgErr) session.onRoad = false;
    owner_->OnBoardError(id, message.header.stat, ShownBoardText(message.text));
    if (IsListed(session)) Ack(session);
}

void CServerSocket::OnRestoreMessage(CSession &session, const BoardMessage &message)
{
    owner_->OnRestoreProgress(session.currentId, message.header.stat, ShownBoardText(message.text));
    if (IsListed(session)) Ack(session);
}

void CServerSocket::OnSaveMessage(CSession &session, const BoardMessage &message)
{
    owner_->OnSaveProgress(session.currentId, message.header.stat, ShownBoardText(message.text));
    if (IsListed(session)) Ack(session);
}

void CServerSocket::OnAlive(CSession &session, const BoardMessage &message)
{
    session.ticks = allowances_.TOAliveX;
    // The same ALIVE status twice in a row shows its text only once.
    const bool repeated = session.previousId == kMsgAlive && session.statusBefore == message.header.stat;
    Ack(session);
    unsigned textId = 0;
    // The text is turned into a resource id from IDS_ALIVE_TEXT_BASE; a text that does not convert
    // shows nothing.
    if (!repeated && !message.text.empty() && BoardTextResourceId(message.text, IDS_ALIVE_TEXT_BASE, textId)) {
        const std::string text = owner_->LoadText(textId);
        owner_->SetStatusText(text);
        owner_->LogText(text, 0, "", false);
    }
    WaitMark();
}

void CServerSocket::OnCopyDone(CSession &session, const BoardMessage &)
{
    Ack(session);
    WaitMark();
    // Only the one board on the road, once it copied the delivery, gets its saved data served back, and it
    // asks once: a repeated or foreign COPY_DONE restarts no server under another board.
    const bool alone = std::none_of(sessions_.begin(), sessions_.end(), [&](const auto &listed) {
        return listed.get() != &session && listed->onRoad;
    });
    // An installation type of 0 never has its saved data served.
    if (!session.onRoad || !session.copied || session.storageAsked || !alone || owner_->InstallationType() == 0)
        return;
    session.storageAsked = true;
    owner_->StartStorageNfsServer();
}

void CServerSocket::OnEventMessage(CSession &session, const BoardMessage &message)
{
    const int id = session.currentId;
    Ack(session);
    WaitMark();
    owner_->OnBoardEvent(id, message.header.stat, ShownBoardText(message.text));
}

int CServerSocket::SendToBoard(CSession &session, int id, std::uint32_t status)
{
    // kCurrent means the current message. An unnamed id falls back to namedId, and to DISCONNECT
    // when that has no name either.
    int nameId = id == kCurrent ? session.currentId : id;
    if (BoardMessageName(nameId) == nullptr) nameId = session.namedId;
    if (BoardMessageName(nameId) == nullptr) nameId = kMsgDisconnect;

    const std::vector<char> bytes =
        EncodeBoardMessage(MakeLoaderHeader(nameId, session.ta, session.sess, status), session.data);
    // Without a socket the result is -1, reported with error 0.
    const int result = socket_ ? socket_->SendTo(bytes.data(), static_cast<int>(bytes.size()), session.peer, session.port)
                               : -1;
    if (result < 0) {
        char context[64];
        std::snprintf(context, sizeof context, "%s:%u", session.peer.c_str(), unsigned(session.port));
        owner_->FormatSystemError(socket_ ? socket_->GetLastError() : 0, context, false);
    }
    // END on any message but DISCONNECT ends the session. The DISCONNECT that RemoveSession sends
    // does not come back here a second time.
    if (status == kStatusEnd && nameId != kMsgDisconnect) RemoveSession(session, kStatusEnd);
    return result;
}

void CServerSocket::RemoveSession(CSession &session, std::uint32_t status)
{
    // An unlisted session is left alone, so a second removal sends nothing.
    if (!IsListed(session)) return;
    const std::string peer = session.peer;
    // Keeps the session alive until the end, whatever the calls out below remove meanwhile.
    std::shared_ptr<CSession> keep = *std::find_if(sessions_.begin(), sessions_.end(),
                                                   [&](const auto &listed) { return listed.get() == &session; });
    SendToBoard(session, kMsgDisconnect, status);
    // If a call out during the send has already unlisted the session, nothing is logged and the
    // owner is not told again.
    if (!Unlist(session)) return;
    LogSessionText(peer, status == kStatusEnd ? IDS_SESSION_DROPPED : IDS_SESSION_ENDED);
    if (sessions_.empty()) owner_->OnConversationRemoved();
}

void CServerSocket::RemoveAllSessions()
{
    while (!sessions_.empty()) RemoveSession(*sessions_.front(), kStatusAck);
}

void CServerSocket::OnTick()
{
    if (useTimeouts_ == 0 || sessions_.empty()) return;
    // Works on a copy, because SendToBoard can remove sessions from the list during the loop.
    const SessionList snapshot = sessions_;
    for (const std::shared_ptr<CSession> &session : snapshot) {
        // An allowance of zero or less never runs out, and counting it down further would only wrap.
        if (!IsListed(*session) || !session->counting || session->ticks <= 0) continue;
        // With ticks at 2 the first tick leaves 1; the next tick reaches 0 and answers END, which
        // ends the session.
        if (--session->ticks != 0) continue;
        LogSessionText(session->peer, IDS_STEP_TIMED_OUT);
        if (IsListed(*session)) SendToBoard(*session, kCurrent, kStatusEnd);
    }
}

bool CServerSocket::RoadGoesOn() const
{
    return std::any_of(sessions_.begin(), sessions_.end(), [](const auto &session) { return session->onRoad; });
}

bool CServerSocket::Counting() const
{
    return std::any_of(sessions_.begin(), sessions_.end(), [](const auto &session) { return session->counting; });
}

void CServerSocket::StopCounting()
{
    // Sessions stay listed and answered, but OnTick no longer times them.
    for (const std::shared_ptr<CSession> &session : sessions_) session->counting = false;
}

std::shared_ptr<CSession> CServerSocket::FindSession(const std::string &address, unsigned port) const
{
    for (const std::shared_ptr<CSession> &session : sessions_) {
        // The first session with the same address and port.
        if (session->peer == address && session->port == port) return session;
    }
    return nullptr;
}

bool CServerSocket::IsListed(const CSession &session) const
{
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [&](const std::shared_ptr<CSession> &listed) { return listed.get() == &session; });
}

// Returns false when the session was not listed; callers use this to know whether they removed it
// themselves.
bool CServerSocket::Unlist(const CSession &session)
{
    auto it = std::find_if(sessions_.begin(), sessions_.end(),
                           [&](const std::shared_ptr<CSession> &listed) { return listed.get() == &session; });
    if (it == sessions_.end()) return false;
    sessions_.erase(it);
    return true;
}

int CServerSocket::Ack(CSession &session)
{
    // Echoes the current message together with session.data: after a CONNECT that is the connect
    // answer, otherwise the board's own text set in Dispatch.
    return SendToBoard(session, kCurrent, kStatusAck);
}

void CServerSocket::LogSessionText(const std::string &peer, unsigned textId)
{
    owner_->LogText(peer, textId, "", false);
}

void CServerSocket::WaitMark()
{
    owner_->LogText(kWaitMark, 0, "", false);
}
