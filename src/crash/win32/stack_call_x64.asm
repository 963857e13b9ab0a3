; otrace_crash_stack_call(argument, run, top) for MSVC on x86_64, which has
; no inline assembler there: run(argument) with the stack pointer at top,
; then back. The GCC and Clang builds have the same instructions in
; stack_switch.c. Arguments in rcx, rdx and r8; at the call the stack is
; 16-byte aligned, with the 32 bytes above it that the callee may keep its
; register arguments in. The frame pointer keeps the way back, and the
; unwind data says so.
_TEXT SEGMENT
otrace_crash_stack_call PROC FRAME
    push rbp
    .pushreg rbp
    mov rbp, rsp
    .setframe rbp, 0
    .endprolog
    mov rsp, r8
    sub rsp, 32
    call rdx
    mov rsp, rbp
    pop rbp
    ret
otrace_crash_stack_call ENDP
_TEXT ENDS
END
