/*
 * Checks FakeForm's behaviour through the form interface. One test drives radios, a disabled
 * button and an unknown id through presses and the command handler. The other posts calls from a
 * worker thread, pumps them and checks that posting stops once the form is closed.
 */
#include "dashui/form.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/dashui/fake_form.h"

namespace tavrune::dashui::form {
namespace {

// Both radios sit in one row, and button 3 starts disabled.
Spec TwoRadiosAndAButton() {
  Spec s;
  s.title = "t";
  Node row{.kind = Kind::kRow};
  row.children.push_back(Node{.kind = Kind::kRadio, .id = 1, .text = "a"});
  row.children.push_back(Node{.kind = Kind::kRadio, .id = 2, .text = "b"});
  s.root.children.push_back(row);
  s.root.children.push_back(Node{.kind = Kind::kButton, .id = 3, .text = "Go", .enabled = false});
  return s;
}

TEST(FakeFormTest, RadiosOfOneContainerAreOneGroupAndDisabledButtonsIgnorePresses) {
  std::vector<int> pressed;
  Handlers h;
  h.command = [&](Form&, int id) { pressed.push_back(id); };
  testing::FakeForm f(TwoRadiosAndAButton(), h);
  f.Open();
  EXPECT_TRUE(f.Press(1));
  EXPECT_TRUE(f.Press(2));
  // Pressing radio 2 unchecks radio 1 because they share a container.
  EXPECT_FALSE(f.Checked(1));
  EXPECT_TRUE(f.Checked(2));
  EXPECT_FALSE(f.Press(3));
  // Press returns false for a disabled button and for an id with no control, and the command
  // handler sees neither.
  EXPECT_FALSE(f.Press(99));
  EXPECT_EQ(pressed, (std::vector<int>{1, 2}));
}

TEST(FakeFormTest, PostsRunInOrderOnThePumpingThreadAndAreDroppedAfterClose) {
  testing::FakeForm f(TwoRadiosAndAButton(), {});
  auto poster = f.poster();
  std::thread worker([poster] {
    for (int i = 0; i < 3; ++i) {
      // Each post appends its index to radio 1's text "a", so "a012" shows that the posts ran in
      // the order they were made.
      poster->Post([i](Form& form) { form.AppendText(1, std::to_string(i)); });
    }
  });
  // Joining first makes all three posts queued before the pump runs.
  worker.join();
  EXPECT_TRUE(f.PumpUntil([&] { return f.Text(1) == "a012"; }));
  f.Close();
  // Once the form is closed, Post returns false and the poster is no longer alive.
  EXPECT_FALSE(poster->Post([](Form&) {}));
  EXPECT_FALSE(poster->Alive());
}

}  // namespace
}  // namespace tavrune::dashui::form
