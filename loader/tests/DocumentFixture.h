// The running application with its document, the outside servers' stand-ins configured as the loader's
// servers, a BOOTP database and the PC's address: the fixture of the document and wizard tests.
#pragma once

#include "AppFixture.h"
#include "BoardMessage.h"
#include "BootFolder.h"
#include "DeliveryFixture.h"
#include "ExtService.h"
#include "MainFrm.h"
#include "SplashDlg.h"
#include "TaviApp.h"
#include "TaviDoc.h"
#include "TaviNewView.h"
#include "framework/Profile.h"
#include "res/resource.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace documenttest {

using namespace apptest;
using namespace fixture;

inline const char kTftpTitle[] = "TFTP stand-in of the document test";
// Registry key into which SetUp writes the BOOTP database path; Clean deletes it before and after
// every case, so no case sees another's database.
inline const char kBootpKey[] = "SOFTWARE\\WS\\BOOTP Desktop";
// Written to the profile as Config/IpAddress before the application starts.
inline const char kPcAddress[] = "192.168.77.1";

// Each case starts a fresh CTaviApp from a freshly written profile and registry, and TearDown
// removes every trace of it again.
class DocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing first as well as last keeps keys, record files and the tftpboot tree left by an
        // aborted earlier case out of this one.
        ResetSettings();
        Clean();
        // These statics are not restored in TearDown, so every case sets the same short values
        // here.
        CSplashDlg::s_showMillis = 1;
        CExtService::s_waitRoundMillis = 2000;
        CTaviDoc::s_stopGapMillis = 300;
        profile::WriteString("Config", "IpAddress", kPcAddress);
        profile::WriteInt("Timeouts", "WStartServices", 300);
        // The key stays open until TearDown so that SetMachineValue can write into it.
        m_machine = CreateMachineKey(MachineKeyPath());
        SetMachineValue("TftpName", kTftpTitle);
        // The command line quotes the program path and passes the window title that
        // QuitServerWindows later looks for, plus a record file whose numbers RecordedTick reads.
        SetMachineValue("TftpPath", "\"" + GetAppFilePath("tftpdesk.exe") + "\" /title \"" + kTftpTitle + "\" /record \"" +
                                        Record("tftp") + "\"");
        SetMachineValue("BootpPath", "\"" + GetAppFilePath("bootpdesk.exe") + "\" /record \"" + Record("bootp") + "\"");
        // Unlike m_machine, this key is closed as soon as its one value is written.
        HKEY bootp = CreateMachineKey(kBootpKey);
        const std::string database = GetAppFilePath("bootptab.ini");
        // The size counts the terminating NUL, as a REG_SZ value expects.
        RegSetValueExA(bootp, "DatabasePath", 0, REG_SZ, reinterpret_cast<const BYTE *>(database.c_str()),
                       static_cast<DWORD>(database.size() + 1));
        RegCloseKey(bootp);
        // The boards of these cases talk to the view's socket directly: port 6010 stays free for others.
        CServerSocket::s_port = 0;
        // The application is created only after every setting above is in place.
        m_app = std::make_unique<CTaviApp>();
        // A failed start ends the case here, but TearDown still runs and cleans up the
        // half-started application.
        ASSERT_TRUE(m_app->Start(GetModuleHandleA(nullptr), ""));
    }

    void TearDown() override
    {
        // SetUp may have stopped before creating the application.
        if (m_app) {
            if (m_app->GetMainWnd()) DestroyWindow(m_app->GetMainWnd()->GetSafeHwnd());
            m_app->ExitInstance();
            m_app.reset();
        }
        // The closed main window asked the thread to quit; the next case starts afresh.
        MSG quit;
        while (PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
        // Runs even when the case failed, so no server window outlives its case.
        EXPECT_TRUE(QuitServerWindows({kTftpTitle, "BOOTP Desktop"}));
        CExtNfs::KillByName();
        // Undoes the port 0 set in SetUp.
        CServerSocket::s_port = kLoaderPort;
        if (m_machine) RegCloseKey(m_machine);
        Clean();
        ResetSettings();
        // Globals a case may change are reset so the next case starts from their defaults.
        g_deliveryVersion = 0;
        g_boardType.clear();
    }

    void Clean()
    {
        DeleteMachineKey(MachineKeyPath());
        DeleteMachineKey(kBootpKey);
        // Each name becomes a ".record" file beside the executable, for example "tftp" gives
        // "tftp.record".
        for (const char *name : {"tftp", "bootp", "Seldrix.exe"}) DeleteFileA(Record(name).c_str());
        RegDeleteTreeA(HKEY_CURRENT_USER, "SOFTWARE\\Seldrix");
        DeleteFileA(GetAppFilePath("bootptab.ini").c_str());
        RemoveTree(GetTftpbootPath());
    }

    static std::string Record(const char *server) { return GetAppFilePath(std::string(server) + ".record"); }
    void SetMachineValue(const char *name, const std::string &value)
    {
        RegSetValueExA(m_machine, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
    }

    // The template's document, seen as the loader's document class.
    CTaviDoc &Document() { return *dynamic_cast<CTaviDoc *>(m_app->Template()->GetDocument()); }
    CTaviNewView &View() { return *m_app->MainView(); }
    CMainFrame &Frame() { return *m_app->MainFrame(); }

    // Handles what is waiting, so that posted wizard buttons and relayed events take effect.
    static void Pump()
    {
        MSG msg;
        // Never blocks: it returns as soon as the queue is empty, and it also handles whatever the
        // dispatched messages post in turn.
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }

    // The number after "<what> " in a stand-in's record; 0 when it is not there.
    static DWORD RecordedTick(const std::string &record, const std::string &what)
    {
        // For the record "start 120 stop 450" and what "stop", the search finds "stop " and
        // strtoul reads 450; if the word is missing, the result is 0.
        const size_t at = record.find(what + " ");
        return at == std::string::npos ? 0 : std::strtoul(record.c_str() + at + what.size() + 1, nullptr, 10);
    }

    // All six options are on, and of the countries "de" and "fr" index 1, "fr", is selected.
    static MainPageRecord Choices(const std::string &folder)
    {
        MainPageRecord main;
        main.deliveryFolder = folder;
        main.options = {1, 1, 1, 1, 1, 1};
        main.countries = {"de", "fr"};
        main.selectedCountry = 1;
        return main;
    }

    // The callback ends both server windows and the NFS process; HangWatch decides when it runs.
    HangWatch m_hangWatch{[] {
        QuitServerWindows({kTftpTitle, "BOOTP Desktop"});
        CExtNfs::KillByName();
    }};
    std::unique_ptr<CTaviApp> m_app;
    HKEY m_machine = nullptr;
    TempFolder m_delivery{"tavi_document_delivery"};
};

}  // namespace documenttest
