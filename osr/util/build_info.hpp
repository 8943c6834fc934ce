#pragma once

// What the build reports about itself; the texts are constants that live as
// long as the library. Values are set when the build is configured.
namespace osr {

// "v<major>.<minor>_<first seven digits of the commit>".
const char* git_display_version();
// The 40 lower-case hexadecimal digits of the source revision.
const char* git_commit_hash();
// The domain of the product's web site, without scheme.
const char* ostrel_melvador_site();
// The licence agreement as Markdown text.
const char* melvador_license_text();

} // namespace osr
