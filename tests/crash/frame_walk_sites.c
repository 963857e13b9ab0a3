#include "frame_walk_sites.h"

#include <stddef.h>

#if defined(__x86_64__)
// With unwind information, as compiled code has it.
__asm__(
    ".text\n"
    ".globl frame_walk_fault_at_entry\n"
    ".type frame_walk_fault_at_entry, @function\n"
    "frame_walk_fault_at_entry:\n"
    "  .cfi_startproc\n"
    "  movl (%rdi), %eax\n"
    "  ret\n"
    "  .cfi_endproc\n"
    ".size frame_walk_fault_at_entry, .-frame_walk_fault_at_entry\n");
#else
int frame_walk_fault_at_entry(const int* p) { return *(const volatile int*)p; }
#endif

void frame_walk_call_fault_at_entry(void) {
  const int* volatile nowhere = NULL;
  (void)frame_walk_fault_at_entry(nowhere);
}

void frame_walk_crash(void) {
  volatile int* volatile nowhere = NULL;
  *nowhere = 1;
}

void frame_walk_run(void* code, void* first, void* second) {
  void (*const volatile run)(void*, void*) = (void (*)(void*, void*))code;
  run(first, second);
}

static void* __attribute__((noinline)) return_address(void) { return __builtin_return_address(0); }

void* frame_walk_decoy(void) { return return_address(); }

static const unsigned char call_without_frame[] = {
    0x55,              // push %rbp
    0x31, 0xed,        // xor %ebp, %ebp
    0xff, 0xd7,        // call *%rdi
    0x5d,              // pop %rbp
    0xc3,              // ret
};
static const unsigned char call_with_frame[] = {
    0x55,                          // push %rbp
    0x48, 0x89, 0xe5,              // mov %rsp, %rbp
    0x48, 0x83, 0xec, 0x10,        // sub $16, %rsp
    0x48, 0x89, 0x34, 0x24,        // mov %rsi, (%rsp)
    0x48, 0x89, 0x74, 0x24, 0x08,  // mov %rsi, 8(%rsp)
    0xff, 0xd7,                    // call *%rdi
    0xc9,                          // leave
    0xc3,                          // ret
};
static const unsigned char leaf_fault[] = {
    0xc7, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // movl $1, 0x0
    0xc3,                                                              // ret
};
static const unsigned char fault_on_stack[] = {
    0x48, 0x89, 0xfc,                                                  // mov %rdi, %rsp
    0x31, 0xed,                                                        // xor %ebp, %ebp
    0xc7, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // movl $1, 0x0
    0x0f, 0x0b,                                                        // ud2
};

const struct frame_walk_code frame_walk_call_without_frame = {call_without_frame, sizeof call_without_frame};
const struct frame_walk_code frame_walk_call_with_frame = {call_with_frame, sizeof call_with_frame};
const struct frame_walk_code frame_walk_leaf_fault = {leaf_fault, sizeof leaf_fault};
const struct frame_walk_code frame_walk_fault_on_stack = {fault_on_stack, sizeof fault_on_stack};
