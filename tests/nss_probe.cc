// A static program that looks its user up through the C library's name
// service switch, as the program itself must never do: in the bare root it
// shows that the NSS modules there are traps.
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

int main() {
  struct passwd* entry = getpwuid(getuid());
  printf("%s\n", entry != nullptr ? entry->pw_dir : "no entry");
  return 0;
}
