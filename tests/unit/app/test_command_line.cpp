// The note a shell command writes when the setup form's configuration directory is there but
// another one is in use: the directories are compared by identity, never by their names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/command_line.h"
#include "support/tempdir.h"

namespace {

TEST(OtherConfigDirNote, OnlyForAnotherDirectoryThatExists) {
  vztest::TempDir top;
  const std::string etc = top.file("etc");
  const std::string setupForm = top.file("etc/vozarudu");
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);

  // Nothing there: nothing to say.
  EXPECT_EQ(otherConfigDirNote(etc, setupForm), "");

  ASSERT_EQ(mkdir(setupForm.c_str(), 0755), 0);
  EXPECT_EQ(otherConfigDirNote(etc, setupForm),
            "Note: " + setupForm + " exists, but this command uses the configuration in " + etc +
                "; when the web server reads " + setupForm + ", give -configDir=" + setupForm +
                " (or set VOZARUDU_CONFIG_DIR).\n");
  // A directory in use that does not exist is not the other one either.
  EXPECT_NE(otherConfigDirNote(top.file("missing"), setupForm), "");

  // The same directory however it is named.
  ASSERT_EQ(symlink(setupForm.c_str(), top.file("link").c_str()), 0);
  for (const std::string& inUse : {setupForm, setupForm + "/", top.file("link"),
                                   top.file("etc/../etc/vozarudu")}) {
    SCOPED_TRACE(inUse);
    EXPECT_EQ(otherConfigDirNote(inUse, setupForm), "");
  }

  // A file of that name is no configuration directory.
  ASSERT_EQ(rmdir(setupForm.c_str()), 0);
  top.write("etc/vozarudu", "");
  EXPECT_EQ(otherConfigDirNote(etc, setupForm), "");
}

}  // namespace
