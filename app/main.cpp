// JextorDriver: the main program.
namespace jextor {
int RunApplication();
}

int main() { return jextor::RunApplication(); }
