// The keeping's signals and thread gates: the signals that stop the run,
// and the gates every write of the run passes (keep_6_outputs.h). Where the run
// stands is its phase (keep_5_journal_writer.h), which these move. The stop
// itself (the put-back) is the caller's, given to arm.
#pragma once

namespace vakkeep::gates {

// From now on every signal whose default action ends the process (and that
// was not ignored or handled already) stops the run: put_back runs once,
// after every other thread has left its gates, then the process ends as the
// signal would have. A no-op while armed. disarm gives the signals their
// actions back.
void arm(void (*put_back)());
void disarm();
// The run keeps its outputs: its phase is not idle.
bool armed();
// Neither stopped nor ending well (nor ended): phase keeping.
bool is_running();
// The process that armed (a child of it stops nothing).
bool owner();

// The stop: the put-back by this thread unless another one makes it or the
// good end has begun, then once that one is done. Async-signal-safe.
void stop();

// The good end begins (false where a stop was made: the caller then waits
// for the end of the process, wait_for_the_end), is given up (a failed
// commit: a stop may follow), or is over: then the signal held meanwhile
// (0: none) is returned, and no signal is held any more.
bool begin_release();
void give_up_release();
int end_release();
void wait_for_the_end();

// A gate entered and left by this thread.
void enter();
void leave();

// What call gives, called inside a gate.
template <class Call>
auto gated(Call&& call) {
    enter();
    struct left {
        ~left() { leave(); }
    } at_end;
    return call();
}

}  // namespace vakkeep::gates
