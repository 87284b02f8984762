// JextorDriver: the main program.
#include <ui/lsan.h>
namespace jextor {
int RunApplication();
}

int main() { return jextor::RunApplication(); }
