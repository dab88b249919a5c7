{ The unit's layout against tolvane.h, checked while compiling: c_layout.inc
  holds every size and offset as the C compiler computes them. At run time
  the program then calls the library once through each declaration kind
  whose width a wrong transcription would break (Int32 arguments below
  zero, UInt32 and UInt64 results, out-pointers).
  Usage: layout_check STREAM }
program layout_check;

uses
  tolvane;

{$I c_layout.inc}

const
  O_BinWidthUs = NativeUInt(@PADParams(nil)^.BinWidthUs);
  O_UsedChanNumber = NativeUInt(@PADParams(nil)^.UsedChanNumber);
  O_MaxChanNumber = NativeUInt(@PADParams(nil)^.MaxChanNumber);
  O_AdRangeIndex = NativeUInt(@PADParams(nil)^.AdRangeIndex);
  O_CalChannel = NativeUInt(@PADParams(nil)^.CalChannel);
  O_CalThreshold = NativeUInt(@PADParams(nil)^.CalThreshold);
  O_CalCode = NativeUInt(@PADParams(nil)^.CalCode);
  O_IntCode = NativeUInt(@PADParams(nil)^.IntCode);
  O_ChBuffer = NativeUInt(@PADParams(nil)^.ChBuffer);
  O_Labels = NativeUInt(@PADParams(nil)^.Labels);
  O_ParReserved = NativeUInt(@PADParams(nil)^.Reserved);

  O_NMaxItems = NativeUInt(@PDataArray(nil)^.NMaxItems);
  O_NItems = NativeUInt(@PDataArray(nil)^.NItems);
  O_ItemSize = NativeUInt(@PDataArray(nil)^.ItemSize);
  O_TimestampOrig = NativeUInt(@PDataArray(nil)^.TimestampOrig);
  O_TimestampDest = NativeUInt(@PDataArray(nil)^.TimestampDest);
  O_TimeCorrection = NativeUInt(@PDataArray(nil)^.TimeCorrection);
  O_UserData = NativeUInt(@PDataArray(nil)^.UserData);
  O_IsBlockDevice = NativeUInt(@PDataArray(nil)^.IsBlockDevice);
  O_MaskIs24 = NativeUInt(@PDataArray(nil)^.MaskIs24);
  O_Buf = NativeUInt(@PDataArray(nil)^.Buf);
  O_DataReserved = NativeUInt(@PDataArray(nil)^.Reserved);

  O_PackN = NativeUInt(@PDataPack(nil)^.N);
  O_PackBuf = NativeUInt(@PDataPack(nil)^.Buf);
  O_PackReserved = NativeUInt(@PDataPack(nil)^.Reserved);

{$if SizeOf(TParLabel) <> C_Size_TParLabel}{$error TParLabel size differs from tolvane.h}{$endif}
{$if SizeOf(TADParams) <> C_Size_TADParams}{$error TADParams size differs from tolvane.h}{$endif}
{$if SizeOf(TDataArray) <> C_Size_TDataArray}{$error TDataArray size differs from tolvane.h}{$endif}
{$if SizeOf(TDataPack) <> C_Size_TDataPack}{$error TDataPack size differs from tolvane.h}{$endif}
{$if SizeOf(TArrayDA) <> C_Size_TArrayDA}{$error TArrayDA size differs from tolvane.h}{$endif}
{$if SizeOf(TKxReaderAccount) <> 24}{$error TKxReaderAccount size differs from tolvane.h}{$endif}
{$if SizeOf(PHandle) <> SizeOf(Pointer)}{$error PHandle is not a pointer}{$endif}

{$if O_BinWidthUs <> C_TADParams_BinWidthUs}{$error TADParams.BinWidthUs offset}{$endif}
{$if O_UsedChanNumber <> C_TADParams_UsedChanNumber}{$error TADParams.UsedChanNumber offset}{$endif}
{$if O_MaxChanNumber <> C_TADParams_MaxChanNumber}{$error TADParams.MaxChanNumber offset}{$endif}
{$if O_AdRangeIndex <> C_TADParams_AdRangeIndex}{$error TADParams.AdRangeIndex offset}{$endif}
{$if O_CalChannel <> C_TADParams_CalChannel}{$error TADParams.CalChannel offset}{$endif}
{$if O_CalThreshold <> C_TADParams_CalThreshold}{$error TADParams.CalThreshold offset}{$endif}
{$if O_CalCode <> C_TADParams_CalCode}{$error TADParams.CalCode offset}{$endif}
{$if O_IntCode <> C_TADParams_IntCode}{$error TADParams.IntCode offset}{$endif}
{$if O_ChBuffer <> C_TADParams_ChBuffer}{$error TADParams.ChBuffer offset}{$endif}
{$if O_Labels <> C_TADParams_Labels}{$error TADParams.Labels offset}{$endif}
{$if O_ParReserved <> C_TADParams_Reserved}{$error TADParams.Reserved offset}{$endif}

{$if O_NMaxItems <> C_TDataArray_NMaxItems}{$error TDataArray.NMaxItems offset}{$endif}
{$if O_NItems <> C_TDataArray_NItems}{$error TDataArray.NItems offset}{$endif}
{$if O_ItemSize <> C_TDataArray_ItemSize}{$error TDataArray.ItemSize offset}{$endif}
{$if O_TimestampOrig <> C_TDataArray_TimestampOrig}{$error TDataArray.TimestampOrig offset}{$endif}
{$if O_TimestampDest <> C_TDataArray_TimestampDest}{$error TDataArray.TimestampDest offset}{$endif}
{$if O_TimeCorrection <> C_TDataArray_TimeCorrection}{$error TDataArray.TimeCorrection offset}{$endif}
{$if O_UserData <> C_TDataArray_UserData}{$error TDataArray.UserData offset}{$endif}
{$if O_IsBlockDevice <> C_TDataArray_IsBlockDevice}{$error TDataArray.IsBlockDevice offset}{$endif}
{$if O_MaskIs24 <> C_TDataArray_MaskIs24}{$error TDataArray.MaskIs24 offset}{$endif}
{$if O_Buf <> C_TDataArray_Buf}{$error TDataArray.Buf offset}{$endif}
{$if O_DataReserved <> C_TDataArray_Reserved}{$error TDataArray.Reserved offset}{$endif}

{$if O_PackN <> C_TDataPack_N}{$error TDataPack.N offset}{$endif}
{$if O_PackBuf <> C_TDataPack_Buf}{$error TDataPack.Buf offset}{$endif}
{$if O_PackReserved <> C_TDataPack_Reserved}{$error TDataPack.Reserved offset}{$endif}

{ Arrays keep the C bounds (labels and samples 0 to 339) but TArrayDA
  counts from 1: element j starts at (j - 1) x 1492. A false condition
  divides by zero, which stops the compiler. }
const
  LabelsFromZero = 1 div Ord((Low(TADParams.Labels) = 0) and (High(TADParams.Labels) = C_MAXITEMS - 1));
  SamplesFromZero = 1 div Ord((Low(TDataArray.Buf) = 0) and (High(TDataArray.Buf) = C_MAXITEMS - 1));
  BlocksFromOne = 1 div Ord((Low(TArrayDA) = 1) and (High(TArrayDA) = 1000));

{$if MAXITEMS <> C_MAXITEMS}{$error MAXITEMS}{$endif}
{$if KX_WRITE_REJECTED <> C_KX_WRITE_REJECTED}{$error KX_WRITE_REJECTED}{$endif}
{$if KX_HDR_HEAD <> C_KX_HDR_HEAD}{$error KX_HDR_HEAD}{$endif}
{$if KX_HDR_DATA_OFFSET <> C_KX_HDR_DATA_OFFSET}{$error KX_HDR_DATA_OFFSET}{$endif}
{$if KX_HDR_ITEMS <> C_KX_HDR_ITEMS}{$error KX_HDR_ITEMS}{$endif}
{$if KX_HDR_TAIL <> C_KX_HDR_TAIL}{$error KX_HDR_TAIL}{$endif}
{$if KX_HDR_TAIL_MAP <> C_KX_HDR_TAIL_MAP}{$error KX_HDR_TAIL_MAP}{$endif}
{$if KX_HDR_ITEM_SIZE <> C_KX_HDR_ITEM_SIZE}{$error KX_HDR_ITEM_SIZE}{$endif}
{$if KX_HDR_EV_IS_ON <> C_KX_HDR_EV_IS_ON}{$error KX_HDR_EV_IS_ON}{$endif}
{$if KX_HDR_PERIOD <> C_KX_HDR_PERIOD}{$error KX_HDR_PERIOD}{$endif}
{$if KX_HDR_INIT_CLOCK <> C_KX_HDR_INIT_CLOCK}{$error KX_HDR_INIT_CLOCK}{$endif}
{$if KX_HDR_CLOCK <> C_KX_HDR_CLOCK}{$error KX_HDR_CLOCK}{$endif}
{$if KX_HDR_ELAPSED <> C_KX_HDR_ELAPSED}{$error KX_HDR_ELAPSED}{$endif}
{$if KX_HDR_SIZE <> C_KX_HDR_SIZE}{$error KX_HDR_SIZE}{$endif}
{$if KX_USER_AREA <> C_KX_USER_AREA}{$error KX_USER_AREA}{$endif}
{$if KX_USER_AREA_SIZE <> C_KX_USER_AREA_SIZE}{$error KX_USER_AREA_SIZE}{$endif}
{$if KX_HEADER_PAGE <> C_KX_HEADER_PAGE}{$error KX_HEADER_PAGE}{$endif}
{$if KX_SLOTS <> C_KX_SLOTS}{$error KX_SLOTS}{$endif}
{$if KX_DEFAULT_ITEMS <> C_KX_DEFAULT_ITEMS}{$error KX_DEFAULT_ITEMS}{$endif}
{$if KX_DEFAULT_ITEM_SIZE <> C_KX_DEFAULT_ITEM_SIZE}{$error KX_DEFAULT_ITEM_SIZE}{$endif}
{$if KX_LENGTH_WORD <> C_KX_LENGTH_WORD}{$error KX_LENGTH_WORD}{$endif}

var
  failures: Integer = 0;

procedure Check(ok: Boolean; const what: AnsiString);
begin
  if not ok then
  begin
    WriteLn(StdErr, 'FAILED: ', what);
    Inc(failures);
  end;
end;

procedure CallEveryWidth(const stream: AnsiString);
var
  w, r: Pointer;
  block, back: TDataArray;
  p: Pointer;
  lengths: array[0..1] of UInt32;
  cells: array of Byte;
  i: Integer;
begin
  Check(kx_OpenWrite(PAnsiChar(stream), 0, 0) = nil, 'Freq 0 refused');
  Check(kx_OpenWrite(PAnsiChar(stream), -1, 1000) = nil, 'negative NodeSize refused');
  w := kx_OpenWrite(PAnsiChar(stream), 0, 3);
  Check(w <> nil, 'kx_OpenWrite: ' + kx_LastError);
  if w = nil then
    Exit;
  Check(PADParams(kx_GetParamPtr(w))^.BinWidthUs = 333333, 'bin width of Freq 3');
  Check(PADParams(kx_GetParamPtr(w))^.MaxChanNumber = MAXITEMS, 'channel count');
  r := kx_OpenRead(PAnsiChar(stream));
  Check(kx_TailIs(r) = 0, 'first reader on slot 0');
  Check(kx_ItemSize(r) = KX_DEFAULT_ITEM_SIZE, 'item size');
  Check(kx_WritePos(w) = 2, 'first position');
  Check(kx_ReadSeq(r) = 0, 'no record numbered yet');

  FillChar(block, SizeOf(block), 0);
  for i := 0 to MAXITEMS - 1 do
    block.Buf[i] := -1000 * i - 7;
  block.NItems := MAXITEMS;
  Check(kx_Write(w, @block, -1) = KX_WRITE_REJECTED, 'negative size rejected');
  Check(kx_Write(w, @block, KX_DEFAULT_ITEM_SIZE + 1) = KX_WRITE_REJECTED, 'oversize rejected');
  Check(kx_Write(w, @block, SizeOf(block)) = 2, 'write returns position 2');
  block.NItems := 1;
  Check(kx_Write(w, @block, SizeOf(block)) = 3, 'write returns position 3');
  Check(kx_WaitForData(r, 0) = 2, 'two pending');
  Check(kx_NodesToRead(r) = 2, 'NodesToRead');
  Check(kx_HeadPos(r) = kx_TailPos(r) + 2, 'head two ahead of tail');

  p := nil;
  Check(kx_PeekPtr(r, @p) = SizeOf(TDataArray), 'PeekPtr length');
  Check((p <> nil) and (PDataArray(p)^.Buf[MAXITEMS - 1] = -339007), 'PeekPtr record');
  Check(kx_Read(r, @back) = SizeOf(TDataArray), 'Read length');
  Check((back.NItems = MAXITEMS) and (back.Buf[1] = -1007), 'Read record');
  SetLength(cells, 2 * KX_DEFAULT_ITEM_SIZE);
  Check(kx_ReadBatch(r, @cells[0], 2, @lengths[0]) = 1, 'batch of the one left');
  Check(lengths[0] = SizeOf(TDataArray), 'batch length word');
  Check(PDataArray(@cells[0])^.NItems = 1, 'batch record');
  Check(kx_ReadSeq(r) = 2, 'two records numbered');
  Check(kx_WrittenCount(w) = 2, 'two records written');
  Check(kx_RewindTail(r, High(UInt32)) = 2, 'rewind over both records');
  Check(kx_NodesToRead(r) = 2, 'both pending again');
  kx_ResetTail(r);
  Check(kx_LostRecords(r) = 0, 'nothing lost');
  Check(kx_ReadPtr(r, @p) = 0, 'nothing pending');

  Check(kx_ReleaseSlot(w, -1) = -1, 'slot -1 refused');
  Check(kx_ReleaseSlot(w, KX_SLOTS) = -1, 'slot 8 refused');
  Check(PByte(kx_HeaderPtr(w))[KX_HDR_TAIL_MAP] = 1, 'slot 0 claimed in the header');
  Check(PADParams(kx_GetParamPtr(kx_HandleIs(r)))^.IntCode = 255, 'reader sees the parameter block');
  kx_CloseRead(r);
  Check(PByte(kx_HeaderPtr(w))[KX_HDR_TAIL_MAP] = 0, 'slot released by kx_CloseRead');
  kx_CloseWrite(w);
  Check(kx_Attach(PAnsiChar(stream + '-missing')) = nil, 'attach to a missing stream');
  Check(kx_OpenReadExisting(PAnsiChar(stream + '-missing')) = nil, 'no reader of a missing stream');
  Check(Length(AnsiString(kx_LastError)) > 0, 'kx_LastError says why');
  Check(kx_RemoveStream(PAnsiChar(stream)) = 1, 'stream removed');
end;

procedure CheckLabelHelpers;
var
  l: TParLabel;
begin
  StringToParLabel('ninechars+', l);
  Check(ParLabelToString(l) = 'ninechars', 'label keeps 9 chars, no terminator');
  StringToParLabel('ab', l);
  Check((ParLabelToString(l) = 'ab') and (l[2] = #0) and (l[8] = #0), 'short label padded with #0');
  StringToParLabel('', l);
  Check(ParLabelToString(l) = '', 'empty label');
end;

begin
  if ParamCount <> 1 then
  begin
    WriteLn(StdErr, 'usage: layout_check STREAM');
    Halt(2);
  end;
  CheckLabelHelpers;
  CallEveryWidth(ParamStr(1));
  if failures > 0 then
    Halt(1);
  WriteLn('layout matches tolvane.h; every declaration called');
end.
