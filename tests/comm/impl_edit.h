// An implementation object the tests describe without a start-up: they change what
// PelkImplBase::GetLayout and GetNetState show and set it back through SetLayout and
// SetNetState, and observe the object through those and its other named views.
#ifndef PELK_TESTS_COMM_IMPL_EDIT_H
#define PELK_TESTS_COMM_IMPL_EDIT_H

#include "comm/pelk_impl_base.h"

namespace pelk_test {

// Base: PelkImplBase or one of its derived implementation classes.
template <typename Base>
class EditableImplOf : public Base {
public:
    template <typename Edit>
    void EditLayout(Edit edit) {
        pelk::PelkImplLayout l = this->GetLayout();
        edit(l);
        this->SetLayout(l);
    }
    template <typename Edit>
    void EditNetState(Edit edit) {
        pelk::PelkImplNetState s = this->GetNetState();
        edit(s);
        this->SetNetState(s);
    }
};

using EditableImpl = EditableImplOf<pelk::PelkImplBase>;

}  // namespace pelk_test

#endif
