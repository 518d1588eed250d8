#ifndef TPX_H
#define TPX_H
#endif
