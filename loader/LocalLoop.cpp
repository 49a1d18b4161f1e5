/*
 * Pumps the thread's queue during a wait and remembers a WM_QUIT it removes, so that the
 * destructor can post the quit again with the same exit code.
 */
#include "LocalLoop.h"

LocalLoop::~LocalLoop()
{
    if (m_quitSeen) PostQuitMessage(static_cast<int>(m_exitCode));
}

std::function<void(const char *)> LocalLoop::s_onRound;

bool LocalLoop::Pump(const std::function<bool(const MSG &)> &take)
{
    if (s_onRound) s_onRound(m_what);
    MSG msg;
    bool quit = false;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            m_quitSeen = quit = true;
            m_exitCode = msg.wParam;
            break;
        }
        if (take && take(msg)) break;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return !quit;
}
