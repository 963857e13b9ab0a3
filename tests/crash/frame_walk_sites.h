// Code for the frame-walk tests: a function whose first instruction faults,
// the host functions that machine code made at run time calls and is called
// by, and that machine code itself. The sites are built without
// optimisation, so that every call is a real call. x86_64.
#ifndef OTRACE_TESTS_FRAME_WALK_SITES_H
#define OTRACE_TESTS_FRAME_WALK_SITES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reads *p with its very first instruction, so that a fault there has the
// function's own address: one byte less lies in whatever comes before it.
int frame_walk_fault_at_entry(const int* p);
// Calls frame_walk_fault_at_entry(NULL).
void frame_walk_call_fault_at_entry(void);

// A write through a null pointer.
void frame_walk_crash(void);
// Calls code(first, second): the frame the walk must find again past code
// without unwind information.
void frame_walk_run(void* code, void* first, void* second);
// An address just after a call instruction in frame_walk_decoy: what a
// stack scan would take for a return address there.
void* frame_walk_decoy(void);

// Machine code, without unwind information, copied into memory made
// executable at run time:
//   call_without_frame: keeps rbp, clears it, calls its first argument.
//   call_with_frame: makes a frame with rbp, fills it with its second
//     argument (a decoy return address below the real one), calls its
//     first argument.
//   leaf_fault: writes to address 0 before it touches the stack.
//   fault_on_stack: moves the stack pointer to its first argument, clears
//     rbp, writes to address 0.
struct frame_walk_code {
  const unsigned char* bytes;
  size_t size;
};
extern const struct frame_walk_code frame_walk_call_without_frame;
extern const struct frame_walk_code frame_walk_call_with_frame;
extern const struct frame_walk_code frame_walk_leaf_fault;
extern const struct frame_walk_code frame_walk_fault_on_stack;

#ifdef __cplusplus
}
#endif

#endif  // OTRACE_TESTS_FRAME_WALK_SITES_H
