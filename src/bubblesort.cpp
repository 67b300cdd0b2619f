/*
 * Repeats full passes of neighbour exchanges; the strict comparison leaves ties alone, so the loop
 * ends.
 */
#include "bubblesort.h"

void bubblesort(int* array, int length) {
  int swapped = 0;
  do {
    swapped = 0;
    for (int i = 1; i < length; ++i) {
      if (array[i - 1] > array[i]) {
        const int tmp = array[i - 1];
        array[i - 1] = array[i];
        array[i] = tmp;
        ++swapped;
      }
    }
  } while (swapped != 0);
}
