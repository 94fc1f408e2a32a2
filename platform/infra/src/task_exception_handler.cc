/*
 * Counts handler registrations in a process-wide atomic. Init adds one, and DeInit takes one off
 * without going below zero.
 */
#include "infra/task_exception_handler.h"

#include <atomic>

#include "infra_record.h"

namespace pelk {
namespace {

std::atomic<uint32_t> g_registrations{0};

}  // namespace

PelkResult TaskExceptionHandler::Init() {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "TaskExceptionHandler::Init")) {
        return ret;
    }
    g_registrations.fetch_add(1);
    return PELK_OK;
}

PelkResult TaskExceptionHandler::DeInit() {
    PelkResult ret = PELK_OK;
    if (infra_internal::RecordFault(ret, "TaskExceptionHandler::DeInit")) {
        return ret;
    }
    uint32_t cur = g_registrations.load();
    // On failure, compare_exchange_weak reloads cur, so racing DeInit calls each remove exactly
    // one; at zero the loop stops and the count stays 0.
    while (cur > 0 && !g_registrations.compare_exchange_weak(cur, cur - 1)) {
    }
    return PELK_OK;
}

uint32_t TaskExceptionHandler::Registrations() {
    return g_registrations.load();
}

}  // namespace pelk
