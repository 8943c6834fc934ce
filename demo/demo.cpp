// The library's main job, run by scripts/run.
#include <cstdio>
#include <filesystem>

int main(int argc, char** argv)
{
    std::filesystem::path out = argc > 1 ? argv[1] : "out";
    std::printf("osr demo: output folder %s\n", out.c_str());
    std::printf("nothing to render yet\n");
    return 0;
}
