// The program entry: the arguments joined with single blanks make the DOS command tail.
#include <string>

#include "driver/run_sequence.h"

int main(int argc, char** argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return boxmend::driver::RunBoxMend(tail);
}
