/* Stands in for an NSS module in the bare root: whatever loads it ends at
   once with status 99. It needs no library, not even the C library, so that
   a static program's own loader can map it and run its initialiser. */
#if defined(__x86_64__)
static void trap(void) {
  /* exit_group(99) */
  __asm__ volatile("syscall" : : "a"(231), "D"(99) : "rcx", "r11", "memory");
}
__attribute__((used, section(".init_array"))) static void (*const run_trap)(void) = trap;
#endif
