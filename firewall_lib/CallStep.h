// What a call of this library promises the thread that makes it: it is one step. A cancellation
// requested before or during the call acts once the call has returned, at the thread's next
// cancellation point; inside, it would leave the table lock held, or end the process when it met a
// close() in a destructor. Cancellation of the asynchronous type is not supported.
#pragma once

#include <pthread.h>
#include <stdexcept>

namespace netkeep {

class OneStep {
public:
    OneStep() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~OneStep() { pthread_setcancelstate(previous_, nullptr); }
    OneStep(const OneStep &) = delete;
    OneStep &operator=(const OneStep &) = delete;

private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

// A change whose commit failed and whose table could not be read again: it may or may not have been made.
class UnknownOutcome : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// While one is alive, a delete whose entry is not in the table counts as made: an earlier delete of the
// same rule, whose outcome was not known, may have removed it. Made only by a holder of the table lock,
// whose turn it lasts.
class AbsentEntryIsDeleted {
public:
    explicit AbsentEntryIsDeleted(bool on);
    ~AbsentEntryIsDeleted();
    AbsentEntryIsDeleted(const AbsentEntryIsDeleted &) = delete;
    AbsentEntryIsDeleted &operator=(const AbsentEntryIsDeleted &) = delete;

    static bool inForce();

private:
    bool previous_;
};

} // namespace netkeep
