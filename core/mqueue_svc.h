// The program's own message-queue service with the POSIX names, built on
// System V message queues with one recursive mutex per queue. Every send
// and receive returns at once: readers poll, or wait for a sender of the
// program with mq_wait_msg.
//
// Locks: the mutex table's lock and each queue's mutex are leaves (a
// queue's mutex is looked up first, then held around one send or receive).
#pragma once
#include <pthread.h>
#include <cstddef>

struct zmq_attr {
    long mq_flags;
    long mq_maxmsg;
    long mq_msgsize;
    long mq_curmsgs;
};

constexpr int MQ_MAX_LEN = 4056;
constexpr int MQ_NAME_ROWS = 6;
constexpr int MQ_KEY_BASE = 100;

int mq_open(const char* name, int oflag, int mode, zmq_attr* attr);
int mq_send(int id, const char* msg, size_t len, unsigned prio);
int mq_receive(int id, char* buf, size_t len, unsigned* prio);
int mq_close(int id);
int mq_unlink(const char* name);
int mq_destroy(int id);
int mq_getattr(int id, zmq_attr* attr);
int mq_setattr(int id, const zmq_attr* attr, zmq_attr* old);
int call_mq_open(const char* name, int nonblock, long msgsize, long maxmsg);
// Waits until the queue holds a message or a thread of the program has sent
// one, at most timeout_ms: 1 then, 0 on time-out, -1 for an unknown queue.
int mq_wait_msg(int id, int timeout_ms);

int get_msg_key(const char* name);
int get_msg_index(const char* name);
int get_msg_id(const char* name);
int create_mq_mutex(int row, int qid);
pthread_mutex_t* get_mptr_of_mutex(int qid);
int get_index_of_mutex(int qid);
int delete_mq_mutex(int row);
int InitMqMutex(void);

extern const char g_MsgName[MQ_NAME_ROWS][20];
