// The randomized model check of sync (see sync_model.hpp) over a fixed set of seeds: each of the
// three revision schemes with each of the two feeds. `build/sync_model_check --seeds N`
// runs more.
#include "sync_model.hpp"

using namespace sync_test;

namespace {

TEST(SyncModel, NoEditLostNoDeletionUndoneNoOwnCopyNoTemporaryLeft) {
    TempDir tmp;
    EXPECT_UNPRIVILEGED_RUN_PASSES(tmp.path(), [&] {
        ModelCounts total;
        // Seeds 1-6 cover each revision scheme with each feed; 72 once lost a conflict copy that
        // two devices made under one name; 221 once brought a note back beside a copy of its
        // own text (a run killed between a conflict copy and the note's upload, then the note
        // deleted), 2872 the same for a new note moved away; 1666 once left a note missing on
        // one device (its deletion refused under an edit whose feed entry was passed); 2197 once
        // brought back a note deleted after a run was killed right after renaming it into place,
        // and 1960 the same while the note's folder could not be read at the next start.
        for (const uint64_t seed : {1, 2, 3, 4, 5, 6, 72, 221, 1666, 1960, 2197, 2872}) {
            const ModelCounts counts = run_model_seed(seed, tmp.path(), true);
            EXPECT_TRUE(counts.clean()) << "seed " << seed << ": " << counts.text();
            total.add(counts);
        }
        std::printf("%s\n", total.text().c_str());
        EXPECT_GT(total.kills, 0u);
        EXPECT_GT(total.faults, 0u);
    });
}

}  // namespace
